// Mock bodies of the page commands: the day's pages and focuses, page content and its saves,
// mentions, backlinks, the thread and search.
import { byDay, byDayNewest, byNewest, limitOf, MockDb, NO_ROWS, optStr, str, type Handlers } from './store';
import { documentText, referencedIds, sentences, withoutPinMarkers } from './storedDocument';

export function pageCommands(db: MockDb): Handlers {
  const saveContent = (a: Record<string, unknown>) => {
    const p = db.pageById(a.pageId);
    if (!p) throw NO_ROWS;
    p.content_json = str(a.contentJson);
    p.updated_at = db.stamp();
    db.refreshPins(p);
    return null;
  };

  return {
    local_today: () => db.today(),

    get_or_create_today: () => {
      const existing = db.pagesOfDate(db.today());
      const p = existing.length ? existing[existing.length - 1] : db.newPage(db.today(), 1);
      return db.withLines(p);
    },
    get_page: (a) => {
      if (typeof a.pageId === 'string') {
        const p = db.pageById(a.pageId);
        return p ? db.withLines(p) : null;
      }
      if (typeof a.date !== 'string') throw 'get_page: date required when page_id is null';
      if (typeof a.pageNumber !== 'number') throw 'get_page: page_number required when page_id is null';
      const p = db.s.pages.get(db.key(a.date, a.pageNumber));
      return p ? db.withLines(p) : null;
    },
    create_new_page: (a) => {
      const date = str(a.date);
      return { page: db.fullPage(db.newPage(date, db.nextNumber(date))), lines: [] };
    },
    clone_page_for_new_day: (a) => {
      const src = db.pageById(a.sourcePageId);
      if (!src) throw NO_ROWS;
      const date = str(a.targetDate);
      const p = db.newPage(date, db.nextNumber(date));
      p.lineage_id = src.lineage_id ?? null;
      p.content_json = withoutPinMarkers(src.content_json);
      p.what_matters_now = src.what_matters_now;
      return db.withMarkers(p);
    },
    get_page_count_for_date: (a) => db.pagesOfDate(str(a.date)).length,
    get_focuses_for_date: (a) =>
      db.pagesOfDate(str(a.date)).map((p) => (a.withContent === false ? { ...db.focusSummary(p), content_json: null } : db.focusSummary(p))),
    get_open_focuses: () =>
      db
        .allPages()
        .filter((p) => p.is_open)
        .sort(byNewest)
        .map((p) => db.focusSummary(p)),
    get_adjacent_page: (a) => {
      const order = db.allPages().sort(byDay);
      const i = order.findIndex((p) => p.id === a.pageId);
      if (i < 0) return null;
      const j = a.direction === 'next' ? i + 1 : i - 1;
      return j >= 0 && j < order.length ? db.withMarkers(order[j]) : null;
    },
    update_what_matters_now: (a) => {
      const p = db.pageById(a.pageId);
      if (p) {
        p.what_matters_now = str(a.text);
        p.updated_at = db.stamp();
      }
      return null;
    },
    update_what_shifted: (a) => {
      const p = db.pageById(a.pageId);
      if (p) {
        const text = optStr(a.text);
        if (text == null || text.trim() === '') {
          p.what_shifted = null;
          p.what_shifted_complete = false;
        } else {
          p.what_shifted = text;
          p.what_shifted_complete = true;
        }
        p.updated_at = db.stamp();
      }
      return null;
    },
    delete_focus: (a) => {
      const p = db.pageById(a.pageId);
      if (!p) return null;
      db.deletePageRecord(p);
      const t = db.stamp();
      for (const pin of db.s.pins) {
        if (pin.source_page_id === p.id && pin.status === 'open') {
          pin.status = 'orphaned';
          pin.updated_at = t;
        }
      }
      return null;
    },
    set_focus_lineage: (a) => {
      const p = db.pageById(a.pageId);
      const lineage = optStr(a.lineageId);
      if (p) {
        p.lineage_id = lineage;
        p.updated_at = db.stamp();
        for (const pin of db.s.pins) if (pin.source_page_id === p.id) pin.lineage_id = lineage;
      }
      return null;
    },
    set_focus_parent: (a) => {
      const p = db.pageById(a.pageId);
      if (p) p.parent_id = optStr(a.parentId);
      return null;
    },
    get_focus_lineage: (a) => {
      const out = [];
      const seen = new Set<string>();
      let p = db.pageById(a.pageId);
      while (p && !seen.has(p.id)) {
        seen.add(p.id);
        out.push(db.focusSummary(p));
        p = p.parent_id ? db.pageById(p.parent_id) : null;
      }
      return out;
    },
    get_focus_picker_list: () =>
      db
        .allPages()
        .filter((p) => (p.what_matters_now ?? '') !== '')
        .sort(byNewest)
        .slice(0, 100)
        .map((p) => db.focusSummary(p, false)),
    cleanup_orphan_pages: () => 0,
    cleanup_empty_day_markers: () => 0,
    check_and_add_session_marker: () => null,
    save_quellane_session: () => null,
    get_quellane_sessions_for_date: () => null,

    // Both saves store the document, stamp the page and refresh its pins.
    save_page_content: saveContent,
    save_page_content_with_pin_refresh: saveContent,
    load_page_content_for_modal: (a) => {
      const p = db.pageById(a.pageId);
      if (!p) throw NO_ROWS;
      return p.content_json ?? '';
    },

    get_backlinks_for_page: (a) =>
      db
        .allPages()
        .filter((p) => p.id !== a.targetPageId)
        .filter((p) => referencedIds(p.content_json, 'pageRef', 'targetId').has(str(a.targetPageId)))
        .sort(byNewest)
        .map((p) => db.mention(p)),
    get_page_for_mention: (a) => {
      const p = db.pageById(a.pageId);
      return p ? db.mention(p) : null;
    },
    search_pages_for_mention: (a) => {
      const q = str(a.query).trim().toLowerCase();
      return db
        .allPages()
        .filter((p) => {
          if (q === '') return true;
          const trail = p.lineage_id ? (db.s.lineages.get(p.lineage_id)?.name ?? '') : '';
          return (p.what_matters_now ?? '').toLowerCase().includes(q) || trail.toLowerCase().includes(q);
        })
        .sort(byNewest)
        .slice(0, limitOf(a.limit, 50))
        .map((p) => db.mention(p));
    },

    get_thread: (a) => {
      const sorted = db.allPages().sort(a.orderBy === 'updated_at' ? byNewest : byDayNewest);
      const offset = Math.max(0, Number(a.offset) || 0);
      const limit = limitOf(a.limit, 20);
      return sorted.slice(offset, offset + limit).map((p) => ({
        ...db.focusSummary(p),
        what_shifted: p.what_shifted,
        lineage_id: p.lineage_id ?? null,
        content_json: p.content_json ?? null,
        updated_at: p.updated_at,
        pin_count: db.s.pins.filter((pin) => pin.source_page_id === p.id && pin.status !== 'closed').length,
        backlink_count: db.backlinkCount(p.id),
      }));
    },
    get_ground_data: () => {
      const pages = db.allPages();
      const dates = [...new Set(pages.map((p) => p.date))].sort();
      const shifts = pages
        .filter((p) => p.what_shifted)
        .sort(byDayNewest)
        .slice(0, 5)
        .map((p) => ({ date: p.date, text: p.what_shifted as string, what_matters_now: p.what_matters_now }));
      return {
        first_write_date: dates[0] ?? null,
        total_pages: pages.length,
        writing_dates: dates,
        recent_shifts: shifts,
      };
    },
    // One window of results (offset, limit: 50), each without its document and with a snippet.
    search_pages: (a) => {
      const q = str(a.query).toLowerCase();
      const offset = Math.max(0, Number(a.offset ?? 0) || 0);
      const limit = Number(a.limit ?? 0) >= 1 ? Number(a.limit) : 50;
      return db
        .allPages()
        .filter((p) => {
          const hay = [
            ...db.linesOf(p.id).map((l) => l.text),
            documentText(p.content_json),
            p.what_matters_now ?? '',
            p.what_shifted ?? '',
          ]
            .join('\n')
            .toLowerCase();
          return hay.includes(q);
        })
        .sort(byDayNewest)
        .slice(offset, offset + limit)
        .map((p) => {
          const summary = db.focusSummary(p);
          const text = documentText(p.content_json);
          if (db.linesOf(p.id).length === 0) summary.preview_lines = sentences(text).slice(0, 3);
          const at = Math.max(0, text.toLowerCase().indexOf(q));
          return { ...summary, content_json: null, snippet: text.slice(Math.max(0, at - 40), at + 80) };
        });
    },
  };
}
