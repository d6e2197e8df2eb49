// Opening a page by its id (a page reference, a continue request from the memory view, the page
// left last at start) and reading the shown page again after a sync pull or a join.
import * as cmd from '../../lib/commands';
import { emitTrailMutated } from '../../lib/commands/events';
import type { FocusTarget } from '../../lib/boot/desktopActions';
import { today as localToday } from '../../lib/dates/localDate';
import { saveQueue } from '../../lib/editor/saveQueue.svelte';
import type { createPageLoading } from './pageLoading';
import type { PageViewState, PageRecord } from './pageViewState.svelte';

/** What opening needs of the page editor. */
export interface OpeningEditor {
  flushPendingSave: () => Promise<void>;
  reloadFromContent: (content: string) => 'apply' | 'deferred' | string;
}

export interface PageOpeningHost {
  editor: () => OpeningEditor | null;
  refreshTrailInfo: () => Promise<void>;
  showNotice: (text: string) => void;
}

export function createPageOpening(view: PageViewState, nav: ReturnType<typeof createPageLoading>, host: PageOpeningHost) {
  async function followPageRef(id: string) {
    try {
      const m = await cmd.getPageForMention(id);
      if (!m) return host.showNotice('that page no longer exists');
      const r = m.lineage_mode === 'continuous' && m.lineage_id ? await cmd.getCanonicalTrailPage(m.lineage_id) : await cmd.getPage(m.date, m.page_number, m.page_id);
      if (r?.page) await nav.loadPage(r, m.date);
      else host.showNotice('that page no longer exists');
    } catch (e) {
      console.error('mention navigate failed:', e);
      host.showNotice("couldn't open that page");
    }
  }

  async function openContinue(req: FocusTarget) {
    try {
      if (req.page_id) {
        const m = await cmd.getPageForMention(req.page_id);
        if (m && m.lineage_mode === 'continuous' && m.lineage_id) {
          const doc = await cmd.getCanonicalTrailPage(m.lineage_id);
          if (doc?.page) return void (await nav.loadPage(doc, req.date));
        }
      }
      const r = await cmd.getPage(req.date, req.page_number, req.page_id ?? null);
      if (r?.page) await nav.loadPage(r, req.date);
      else if (!view.current) await nav.loadToday();
    } catch (e) {
      console.error('continueFocus load failed:', e);
      if (!view.current) await nav.loadToday();
    }
  }

  async function restoreOrToday(restore: Promise<string | null>) {
    try {
      if ((await restore.catch(() => null)) === 'true') {
        const id = await cmd.getSetting('last_open_page_id');
        const m = id ? await cmd.getPageForMention(id) : null;
        if (m) {
          const r = m.lineage_mode === 'continuous' && m.lineage_id ? await cmd.getCanonicalTrailPage(m.lineage_id) : await cmd.getPage(m.date, m.page_number, m.page_id);
          if (r?.page) return void (await nav.loadPage(r, r.page.date));
        }
      }
    } catch (e) {
      console.error('restore_last_page failed:', e);
    }
    await nav.loadToday();
  }

  /**
   * Reads the shown page again and hands newer content to the editor. The page is read only once
   * the save queue holds nothing for it (a failing save: once its retry went through), so the
   * content is never older than what the editor last handed in; when the user typed meanwhile the
   * editor defers, the new change is saved first and the page read again. Pulls that arrive
   * while a reload runs are folded into one more round.
   */
  let reloading = false;
  let reloadAgain = false;
  async function reloadCurrent(pulled: boolean) {
    if (pulled) emitTrailMutated();
    if (reloading) {
      reloadAgain = true;
      return;
    }
    reloading = true;
    try {
      do {
        reloadAgain = false;
        await reloadShown();
      } while (reloadAgain);
      if (pulled) {
        await host.refreshTrailInfo();
        await nav.refreshFocusList();
      }
    } catch {
      /* the next pull tries again */
    } finally {
      reloading = false;
    }
  }

  const RELOAD_ROUNDS = 5;
  async function reloadShown() {
    const shown = view.current;
    if (!shown) return;
    for (let round = 0; round < RELOAD_ROUNDS; round++) {
      await host.editor()?.flushPendingSave();
      await saveQueue.whenClear(shown.id);
      const r = view.trailMode === 'continuous' && shown.lineage_id ? await cmd.getCanonicalTrailPage(shown.lineage_id) : await cmd.getPage(shown.date, shown.page_number, shown.id);
      if (view.current?.id !== shown.id) return;
      if (!r?.page) {
        if (view.viewedDate === localToday()) await nav.loadToday();
        return;
      }
      // typed (or saving) again while the page was read: that writing goes first
      if (saveQueue.holds(shown.id)) continue;
      const editor = host.editor();
      const answer = r.page.content_json && editor ? editor.reloadFromContent(r.page.content_json) : 'apply';
      if (answer === 'deferred') continue;
      view.current = r.page as PageRecord;
      return;
    }
  }

  return { followPageRef, openContinue, restoreOrToday, reloadCurrent };
}
