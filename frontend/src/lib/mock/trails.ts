// Mock bodies of the trail, pin and settings commands: trails and their tree, the pins with their
// scope and order, references to pins, settings, the onboarding flag and the idle timeout.
import type { Lineage } from '../commands/types';
import { byDay, byNewest, clone, limitOf, MockDb, NO_ROWS, optStr, pinOrder, str, uuid, type Handlers, type StoredPin } from './store';
import { referencedIds } from './storedDocument';

export function trailCommands(db: MockDb): Handlers {
  const pinReference = (p: StoredPin) => ({
    id: p.id,
    title: p.title,
    content: p.content,
    updated_at: p.updated_at,
    scope_label: p.lineage_id ? 'trail' : 'global',
    lineage_id: p.lineage_id,
  });

  const trailPages = (lineageId: unknown) => db.allPages().filter((p) => p.lineage_id === lineageId);

  return {
    get_lineages: () => {
      const latest = new Map<string, string>();
      for (const p of db.allPages()) {
        if (!p.lineage_id) continue;
        const prev = latest.get(p.lineage_id);
        if (!prev || p.updated_at > prev) latest.set(p.lineage_id, p.updated_at);
      }
      return clone(
        [...db.s.lineages.values()].sort((x, y) => {
          const ax = latest.get(x.id) ?? '';
          const ay = latest.get(y.id) ?? '';
          if (ax !== ay) return ax < ay ? 1 : -1;
          return x.created_at < y.created_at ? 1 : x.created_at > y.created_at ? -1 : 0;
        }),
      );
    },
    create_lineage: (a) => {
      const t: Lineage = {
        id: uuid(),
        name: str(a.name),
        created_at: db.stamp(),
        mode: optStr(a.mode) || 'discrete',
        parent_id: optStr(a.parentId),
      };
      db.s.lineages.set(t.id, t);
      return clone(t);
    },
    rename_lineage: (a) => {
      const name = str(a.newName).trim();
      if (name === '') throw 'lineage_name_empty';
      const t = db.s.lineages.get(str(a.lineageId));
      if (!t) throw 'lineage_not_found';
      if ([...db.s.lineages.values()].some((o) => o.id !== t.id && o.name === name)) throw 'lineage_name_taken';
      t.name = name;
      return clone(t);
    },
    set_lineage_parent: (a) => {
      const t = db.s.lineages.get(str(a.lineageId));
      if (!t) throw 'lineage_not_found';
      const parent = optStr(a.newParentId);
      if (parent != null) {
        if (parent === t.id) throw 'cannot_self_parent';
        if (!db.s.lineages.has(parent)) throw 'parent_not_found';
        if (db.isUnder(parent, t.id)) throw 'cannot_move_under_descendant';
      }
      t.parent_id = parent;
      return clone(t);
    },
    fold_lineage: (a) => {
      const sourceId = str(a.sourceId);
      const targetId = str(a.targetId);
      if (sourceId === targetId) throw 'cannot_fold_into_self';
      const src = db.s.lineages.get(sourceId);
      if (!src) throw 'lineage_not_found';
      const dst = db.s.lineages.get(targetId);
      if (!dst) throw 'target_not_found';
      if (db.isUnder(targetId, sourceId)) throw 'cannot_fold_into_descendant';
      if (dst.mode === 'continuous') {
        throw src.mode === 'continuous' ? 'cannot_fold_continuous_into_continuous' : 'cannot_fold_discrete_into_continuous';
      }
      let pages_moved = 0;
      let pins_moved = 0;
      for (const p of trailPages(sourceId)) {
        p.lineage_id = targetId;
        pages_moved++;
      }
      for (const pin of db.s.pins)
        if (pin.lineage_id === sourceId) {
          pin.lineage_id = targetId;
          pins_moved++;
        }
      for (const t of db.s.lineages.values()) if (t.parent_id === sourceId) t.parent_id = src.parent_id;
      db.s.lineages.delete(sourceId);
      return { pages_moved, pins_moved };
    },
    delete_lineage: (a) => {
      const id = str(a.lineageId);
      const t = db.s.lineages.get(id);
      if (!t) return null;
      const target = optStr(a.targetLineageId);
      const ts = db.stamp();
      for (const p of trailPages(id)) {
        p.lineage_id = target;
        p.updated_at = ts;
      }
      for (const c of db.s.lineages.values()) if (c.parent_id === id) c.parent_id = t.parent_id;
      for (const pin of db.s.pins) if (pin.lineage_id === id) pin.lineage_id = target ?? t.parent_id;
      db.s.lineages.delete(id);
      return null;
    },
    get_trail_pages: (a) =>
      trailPages(a.lineageId)
        .sort(byDay)
        .map((p) => db.withMarkers(p)),
    get_canonical_trail_page: (a) => {
      const first = trailPages(a.lineageId).sort((x, y) =>
        x.created_at < y.created_at ? -1 : x.created_at > y.created_at ? 1 : 0,
      )[0];
      return first ? db.withMarkers(first) : null;
    },
    get_lineage_path: (a) =>
      trailPages(a.lineageId)
        .sort((x, y) => (x.created_at < y.created_at ? -1 : 1))
        .map((p) => db.focusSummary(p, false)),
    get_trail_page_counts: () => {
      const counts = new Map<string, number>();
      for (const p of db.allPages()) if (p.lineage_id) counts.set(p.lineage_id, (counts.get(p.lineage_id) ?? 0) + 1);
      return [...counts.entries()];
    },
    get_trail_pin_counts: () => {
      const counts = new Map<string | null, number>();
      for (const pin of db.s.pins) counts.set(pin.lineage_id, (counts.get(pin.lineage_id) ?? 0) + 1);
      return [...counts.entries()];
    },
    save_trail_content: (a) => {
      const p = db.pageById(a.pageId);
      if (!p) throw NO_ROWS;
      p.content_json = str(a.contentJson);
      p.updated_at = db.stamp();
      db.refreshPins(p);
      return null;
    },
    append_page_to_canonical: (a) => {
      const trail = db.s.lineages.get(str(a.lineageId));
      if (!trail || trail.mode !== 'continuous') throw 'lineage_not_continuous';
      const canonical = trailPages(trail.id).sort((x, y) => (x.created_at < y.created_at ? -1 : x.created_at > y.created_at ? 1 : 0))[0];
      if (!canonical) throw 'canonical_missing';
      const source = db.pageById(a.sourcePageId);
      if (!source) throw NO_ROWS;
      const owner = source.lineage_id ? db.s.lineages.get(source.lineage_id) : undefined;
      if (owner?.mode === 'continuous' && source.id !== canonical.id) throw 'source_is_continuous_canonical';
      const read = (text: string | null | undefined): { type: string; content?: { type: string; attrs?: Record<string, unknown> }[] } => {
        try {
          const d = text ? JSON.parse(text) : null;
          return d && typeof d === 'object' ? d : { type: 'doc', content: [] };
        } catch {
          return { type: 'doc', content: [] };
        }
      };
      const doc = read(canonical.content_json);
      const content = [...(doc.content ?? [])];
      if (!content.some((n) => n.type === 'dayMarker' && n.attrs?.date === source.date)) {
        content.push({ type: 'dayMarker', attrs: { date: source.date, whatMatters: source.what_matters_now ?? '' } });
      }
      content.push(...(read(source.content_json).content ?? []));
      canonical.content_json = JSON.stringify({ ...doc, type: 'doc', content });
      canonical.updated_at = db.stamp();
      for (const pin of db.s.pins)
        if (pin.source_page_id === source.id) {
          pin.source_page_id = canonical.id;
          pin.lineage_id = trail.id;
        }
      db.deletePageRecord(source);
      return db.withMarkers(canonical);
    },

    get_pins: (a) =>
      db
        .visiblePins(optStr(a.lineageId))
        .sort(pinOrder)
        .map((p) => db.pinOut(p)),
    create_pin: (a) => {
      const t = db.stamp();
      const title = optStr(a.title);
      const pin: StoredPin = {
        id: uuid(),
        lineage_id: optStr(a.lineageId),
        source_page_id: optStr(a.sourcePageId),
        object_type: str(a.objectType),
        title: title && title !== '' ? title : null,
        content: str(a.content),
        auto_insert: 0,
        status: 'open',
        position: db.s.pins.length + 1,
        created_at: optStr(a.createdAt) ?? t,
        updated_at: optStr(a.updatedAt) ?? t,
      };
      db.s.pins.push(pin);
      return db.pinOut(pin);
    },
    get_carry_forward_pins: (a) =>
      db.s.pins
        .filter((p) => p.lineage_id === a.lineageId && p.auto_insert && p.status !== 'orphaned')
        .sort(pinOrder)
        .map((p) => db.pinOut(p)),
    update_pin_status: (a) => {
      const pin = db.findPin(a.id);
      if (pin) {
        pin.status = str(a.status);
        pin.updated_at = db.stamp();
      }
      return null;
    },
    update_pin_content: (a) => {
      const pin = db.findPin(a.id);
      if (pin) {
        pin.content = str(a.content);
        const title = optStr(a.title);
        pin.title = title && title !== '' ? title : null;
        pin.updated_at = db.stamp();
      }
      return null;
    },
    update_pin_auto_insert: (a) => {
      const pin = db.findPin(a.id);
      if (pin) {
        pin.auto_insert = a.autoInsert ? 1 : 0;
        pin.updated_at = db.stamp();
      }
      return null;
    },
    update_pin_scope: (a) => {
      const pin = db.findPin(a.id);
      if (pin) {
        pin.lineage_id = optStr(a.lineageId);
        pin.updated_at = db.stamp();
      }
      return null;
    },
    delete_pin: (a) => {
      db.s.pins = db.s.pins.filter((p) => p.id !== a.id);
      return null;
    },
    reorder_pins: (a) => {
      const ids = Array.isArray(a.ids) ? a.ids : [];
      const t = db.stamp();
      ids.forEach((id, i) => {
        const pin = db.findPin(id);
        if (pin) {
          pin.position = i + 1;
          pin.updated_at = t;
        }
      });
      return null;
    },
    resolve_pin_divergence: () => null,
    get_backlinks_for_pin: (a) =>
      db
        .allPages()
        .filter((p) => referencedIds(p.content_json, 'pinRef', 'pinId').has(str(a.pinId)))
        .sort(byNewest)
        .map((p) => db.mention(p)),
    get_pin_for_reference: (a) => {
      const pin = db.findPin(a.pinId);
      return pin ? pinReference(pin) : null;
    },
    search_pins_for_mention: (a) => {
      const q = str(a.query).trim().toLowerCase();
      const scope = optStr(a.lineageId);
      const pool = scope ? db.visiblePins(scope) : db.s.pins;
      return pool
        .filter((p) => p.status !== 'orphaned')
        .filter((p) => q === '' || `${p.title ?? ''}\n${p.content}`.toLowerCase().includes(q))
        .sort(byNewest)
        .slice(0, limitOf(a.limit, 50))
        .map(pinReference);
    },

    get_setting: (a) => {
      const v = db.s.settings[str(a.key)];
      return v == null || v === '' ? null : v;
    },
    set_setting: (a) => {
      db.s.settings[str(a.key)] = str(a.value);
      return null;
    },
    check_onboarding_complete: () => db.s.onboardingComplete,
    mark_onboarding_complete: () => {
      db.s.onboardingComplete = true;
      return null;
    },
    get_lock_timeout: () => {
      const n = Number.parseInt(db.s.settings.lock_timeout_minutes ?? '', 10);
      return Number.isFinite(n) ? n : null;
    },
    set_lock_timeout: (a) => {
      db.s.settings.lock_timeout_minutes = String(Math.trunc(Number(a.minutes) || 0));
      return null;
    },
    set_close_to_tray: (a) => {
      db.s.settings.close_to_tray = a.enabled ? 'true' : 'false';
      return null;
    },
  };
}
