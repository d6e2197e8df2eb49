// Loading pages onto the canvas and moving between them: today's page, a page of the day's rail,
// the neighbour before or after, a day of the calendar, a new page of today, and the removal of a
// page from the rail. Each updates the page view's state; the trail facts come from the host.
import * as cmd from '../../lib/commands';
import { ahead } from '../../lib/commands/ahead';
import type { PageWithLines, Page } from '../../lib/commands/types';
import { today as localToday } from '../../lib/dates/localDate';
import { entryOf, sortFocusList, neighbour, slideToward, type PageViewState, type PageRecord, type FocusEntry } from './pageViewState.svelte';

export interface PageLoadingHost {
  /** Reads the trail facts and the pins count; `factsIn` is told once the facts are in. */
  refreshTrailInfo: (factsIn?: () => void) => Promise<void>;
  showNotice: (text: string) => void;
  setEarliestDate: (date: string | null) => void;
}

export function createPageLoading(view: PageViewState, host: PageLoadingHost) {
  async function continuousForDate(date: string): Promise<FocusEntry[]> {
    try {
      const out: (FocusEntry & { t: number })[] = [];
      // every trail's page asked for at once, taken in turn
      const asked = view.trails.filter((x) => x.mode === 'continuous').map((t) => ahead(() => cmd.getCanonicalTrailPage(t.id)));
      for (const one of asked) {
        const r = await one;
        const p = r?.page;
        if (!p) continue;
        let doc: { content?: { type?: string; attrs?: { date?: string } }[] } | null = null;
        try {
          doc = p.content_json ? JSON.parse(p.content_json) : null;
        } catch {
          doc = null;
        }
        if (doc?.content?.some((n) => n.type === 'dayMarker' && n.attrs?.date === date)) {
          out.push({ ...entryOf(p, date, true), t: Date.parse(p.created_at) || 0 });
        }
      }
      return out.sort((a, b) => a.t - b.t);
    } catch (e) {
      console.error('getContinuousCanonicalsForDate failed:', e);
      return [];
    }
  }

  const visitStamps: Map<string, number> = ((globalThis as Record<string, unknown>).__velbrinVisits ??= new Map()) as Map<string, number>;

  /** Reads the day's pages again; `asked` is their read when it was asked for ahead. */
  async function refreshFocusList(asked?: Promise<unknown>) {
    const date = view.viewedDate;
    try {
      const rows = ((await (asked ?? cmd.getFocusesForDate(date, false))) ?? []) as unknown as Page[];
      const list = rows.map((p) => entryOf(p, date, false));
      for (const c of await continuousForDate(date)) if (!list.some((e) => e.id === c.id)) list.push(c);
      if (view.current && view.trailMode === 'continuous' && view.current.lineage_id && !list.some((e) => e.id === view.current!.id)) list.push(entryOf(view.current, date, true));
      if (date === view.viewedDate) view.focusList = sortFocusList(list, visitStamps);
    } catch {
      view.focusList = [];
    }
  }

  async function loadToday() {
    try {
      const r = await cmd.getOrCreateToday();
      if (!r?.page) throw 'no page for today';
      view.current = r.page as PageRecord;
      view.todayPageId = r.page.id;
      view.viewedDate = localToday();
      view.todayString = view.viewedDate;
      view.loadError = null;
      // The day's count, the trail facts, the pins count and the day's pages are asked for
      // together; the page is drawn once the trail facts (which decide whether it is writable)
      // are in, and the pins count and the day's rail fill in after.
      const count = cmd.getPageCountForDate(view.viewedDate).catch(() => view.current?.page_number ?? 1);
      let factsIn!: () => void;
      const facts = new Promise<void>((resolve) => (factsIn = resolve));
      const trail = host.refreshTrailInfo(factsIn);
      const focuses = ahead(() => cmd.getFocusesForDate(view.viewedDate, false));
      await Promise.race([facts, trail]);
      view.totalPages = await count;
      view.loading = false;
      await refreshFocusList(focuses);
      void readGround();
      void cmd.checkAndAddSessionMarker(r.page.id).catch(() => null);
    } catch (e) {
      console.error('Failed to load page:', e);
      view.loadError = String(e);
    } finally {
      view.loading = false;
    }
  }

  /** The common load step of every page change but the load of today. */
  async function loadPage(r: PageWithLines, date?: string | null) {
    view.transitioning = true;
    await new Promise((res) => setTimeout(res, 50));
    view.current = r.page as PageRecord;
    void cmd.setSetting('last_open_page_id', r.page.id).catch(() => null);
    view.viewedDate = date || r.page.date;
    await host.refreshTrailInfo();
    view.todayString = localToday();
    try {
      view.totalPages = await cmd.getPageCountForDate(view.viewedDate);
    } catch {
      view.totalPages = r.page.page_number;
    }
    await refreshFocusList();
    view.loadError = null;
    view.loading = false;
    view.transitioning = false;
  }

  // whether the earliest day was asked for since this view came up
  let groundAsked = false;
  async function readGround() {
    groundAsked = true;
    try {
      host.setEarliestDate((await cmd.getGroundData())?.first_write_date ?? null);
    } catch {
      /* the calendar keeps what it had */
    }
  }

  /** The calendar's choice: the first page of that day, a new page for an empty today, else a notice. */
  async function goToDate(date: string) {
    try {
      const rows = ((await cmd.getFocusesForDate(date, false)) ?? []) as unknown as Page[];
      if (rows.length > 0) {
        const first = rows[0];
        view.slide = date < view.viewedDate ? -1 : 1;
        const r = await cmd.getPage(first.date, first.page_number, first.id);
        if (r?.page) await loadPage(r, date);
      } else if (date === localToday()) {
        await createPage();
      } else {
        host.showNotice('nothing written this day');
      }
    } catch (e) {
      console.error('Failed to navigate to date:', e);
    }
  }

  /** Removes a page of the day; the page on screen gives way to its neighbour, or to today. */
  async function deleteFromRail(id: string) {
    try {
      const onScreen = view.current?.id === id;
      let near: PageWithLines | null = null;
      if (onScreen) {
        near = await cmd.getAdjacentPage(id, 'prev').catch(() => null);
        if (!near?.page) near = await cmd.getAdjacentPage(id, 'next').catch(() => null);
      }
      await cmd.deleteFocus(id);
      await refreshFocusList();
      if (!onScreen) return;
      if (near?.page) await loadPage(near, near.page.date);
      else await loadToday();
    } catch (e) {
      console.error('Failed to delete focus:', e);
    }
  }

  async function openEntry(e: FocusEntry) {
    view.slide = slideToward(view.focusList, view.current?.id ?? null, e.id);
    try {
      const r = e.isContinuousCanonical && e.lineage_id ? await cmd.getCanonicalTrailPage(e.lineage_id) : await cmd.getPage(e.date, e.page_number, e.id);
      if (r?.page) await loadPage(r, e.date);
    } catch (err) {
      console.error('Rail navigation error:', err);
    }
  }

  async function step(dir: 'prev' | 'next', allowCreate: boolean) {
    if (view.transitioning || !view.current) return;
    const near = neighbour(view.focusList, view.current.id, dir);
    try {
      if (near) return void (await openEntry(near));
      if (dir === 'prev') return;
      if (allowCreate && view.viewedDate === localToday()) {
        view.slide = 1;
        const r = await cmd.createNewPage(localToday());
        await loadPage(r);
      }
    } catch (e) {
      console.error('Navigation error:', e);
    }
  }

  async function createPage() {
    try {
      view.slide = 1;
      const r = await cmd.createNewPage(localToday());
      await loadPage(r);
    } catch (e) {
      console.error('Failed to create new focus:', e);
    }
  }

  /** The "@" create rows: a new trail (or subtrail) with its first page, then the reference linked. */

  return { refreshFocusList, loadToday, loadPage, readGround, goToDate, deleteFromRail, openEntry, step, createPage, visitStamps, groundAsked: () => groundAsked };
}
