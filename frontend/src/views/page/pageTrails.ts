// The page's trail: its name, mode and pins count read from the host, the trail change flow when
// the trail chip reports another trail, and a trail made from the editor's "@" menu.
import * as cmd from '../../lib/commands';
import { ahead } from '../../lib/commands/ahead';
import type { PageWithLines } from '../../lib/commands/types';
import { emitTrailMutated } from '../../lib/commands/events';
import { today as localToday } from '../../lib/dates/localDate';
import type { DocNode } from '../../lib/doc/types';
import { readStoredDoc } from '../../lib/doc/document';
import { TrailStarter } from '../nav/newTrail';
import type { PageViewState } from './pageViewState.svelte';

/** What the trail flows ask of the page editor. */
export interface TrailsEditor {
  flushPendingSave: () => Promise<void>;
  getEditor: () => { getJSON: () => unknown } | null;
  forgetPage: (id: string) => void;
  whenShowing: (id: string) => Promise<boolean>;
  stampDayMarker: (date: string, whatMatters: string | null) => void;
  appendNodesToDoc: (nodes: DocNode[]) => void;
  linkPendingPageRef: (name: string, pageId: string) => boolean;
}

export interface PageTrailsHost {
  editor: () => TrailsEditor | null;
  showNotice: (text: string) => void;
  refreshFocusList: () => Promise<void>;
  loadPage: (r: PageWithLines, date: string) => Promise<void>;
  visitStamps: Map<string, number>;
}

export function createPageTrails(view: PageViewState, host: PageTrailsHost) {
  const trailStarter = new TrailStarter();

  /** Saves the editor's waiting change of the page and waits until the queue holds nothing of it. */
  async function settle(pageId: string) {
    if (view.current?.id === pageId) await host.editor()?.flushPendingSave();
    // the pin write-back and the trail change come on first use, not with the page view
    const { settlePageSaves } = await import('../../lib/pins/writeBack');
    await settlePageSaves(pageId);
  }

  async function onTrailPicked(lineageId: string | null) {
    const page = view.current;
    if (!page) return;
    const { changeTrail } = await import('../../lib/trails/changeFlow');
    await changeTrail(
      {
        page,
        continuousPage: view.trailMode === 'continuous',
        trails: view.trails,
        shownDoc: () => (host.editor()?.getEditor()?.getJSON() as DocNode | undefined) ?? readStoredDoc(page.content_json),
        settle,
        forget: (id) => host.editor()?.forgetPage(id),
        notice: host.showNotice,
        refresh: async (lid) => {
          if (view.current) view.current.lineage_id = lid;
          await refreshTrailInfo();
          await host.refreshFocusList();
        },
        visit: (id) => host.visitStamps.set(id, Date.now()),
        open: (r) => host.loadPage(r, localToday()),
        stampToday: async (id, w) => {
          const editor = host.editor();
          if (editor && (await editor.whenShowing(id))) editor.stampDayMarker(localToday(), w);
        },
        append: (nodes) => host.editor()?.appendNodesToDoc(nodes),
      },
      lineageId,
    );
  }

  /**
   * Reads the trail facts (the trails, the page's trail name and mode, which decide whether the
   * page is writable) and the count of the pins the page's pins chip shows: the trail's pins, or
   * the loose ones on a page without a trail. The facts are asked for first and `factsIn` is told
   * once they are in; the count follows.
   */
  async function refreshTrailInfo(factsIn?: () => void) {
    const lid = view.current?.lineage_id ?? null;
    const cached = lid ? view.trails.find((t) => t.id === lid) : undefined;
    view.trailName = cached?.name ?? '';
    view.trailMode = cached?.mode === 'continuous' ? 'continuous' : 'discrete';
    // asked for together: the host answers them in turn, without a round trip between them
    const list = ahead(() => cmd.getLineages());
    const pins = ahead(() => cmd.getPins(lid));
    let failed = false;
    try {
      view.trails = (await list) ?? [];
      const t = lid ? view.trails.find((x) => x.id === lid) : undefined;
      view.trailName = t?.name ?? '';
      view.trailMode = t?.mode === 'continuous' ? 'continuous' : 'discrete';
    } catch {
      failed = true;
    }
    factsIn?.();
    try {
      view.pinsCount = failed ? 0 : ((await pins) ?? []).length;
    } catch {
      view.pinsCount = 0;
    }
  }

  async function createReferencedTrail(name: string, kind: 'subtrail' | 'toplevel', mode: string) {
    try {
      const parent = kind === 'subtrail' ? (view.current?.lineage_id ?? null) : null;
      const made = await trailStarter.start(name, mode, parent);
      emitTrailMutated();
      if (!host.editor()?.linkPendingPageRef(name, made.pageId)) host.showNotice("couldn't link the new trail's page");
    } catch (e) {
      console.error('create trail from reference failed:', e);
      host.showNotice(`couldn't create the trail: ${String(e)}`);
    }
  }

  return { settle, onTrailPicked, refreshTrailInfo, createReferencedTrail };
}
