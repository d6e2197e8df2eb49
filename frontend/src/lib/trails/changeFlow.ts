// What happens to the page on screen when the user picks a trail for it in the trail chip.
import * as cmd from '../commands';
import type { Lineage, PageWithLines, SharedObject } from '../commands/types';
import { isEmptyDocument } from '../doc/document';
import type { DocNode } from '../doc/types';
import { pinToNodes } from '../pins/pinKinds';

export interface TrailFlowHost {
  page: { id: string; lineage_id: string | null; what_matters_now?: string | null };
  /** The page is a continuous trail's living document. */
  continuousPage: boolean;
  trails: readonly Lineage[];
  /** The document the editor shows for the page (newer than the stored one). */
  shownDoc: () => DocNode | null;
  /** Saves what the editor holds for the page and waits until nothing of it is pending; throws when it cannot. */
  settle: (pageId: string) => Promise<void>;
  /** The page is about to be deleted: nothing of it is saved any more. */
  forget: (pageId: string) => void;
  notice: (text: string) => void;
  /** The page now belongs to `lineageId`: trail information and focus list are read again. */
  refresh: (lineageId: string | null) => Promise<void>;
  visit: (pageId: string) => void;
  open: (r: PageWithLines) => Promise<void>;
  /** Stamps today's day marker into the document shown once it is `pageId`. */
  stampToday: (pageId: string, whatMatters: string | null) => Promise<void>;
  append: (nodes: DocNode[]) => void;
}

async function carryForward(host: TrailFlowHost, lineageId: string) {
  let pins: SharedObject[];
  try {
    pins = (await cmd.getCarryForwardPins(lineageId)) ?? [];
  } catch (e) {
    console.error('getCarryForwardPins failed:', e);
    host.notice("couldn't bring this trail's pins onto the page");
    return;
  }
  const seen = new Set<string>();
  const nodes: DocNode[] = [];
  for (const p of pins) {
    if (seen.has(p.id)) continue;
    seen.add(p.id);
    nodes.push(...pinToNodes(p, false));
  }
  if (nodes.length > 0) host.append(nodes);
}

export async function changeTrail(host: TrailFlowHost, lineageId: string | null): Promise<void> {
  const page = host.page;
  if (lineageId === null) {
    if (host.continuousPage) return host.notice("can't unlink a continuous trail's living doc");
    try {
      await cmd.setFocusLineage(page.id, null);
    } catch (e) {
      console.error('setFocusLineage rejected:', e);
      return host.notice("couldn't unlink this page");
    }
    await host.refresh(null);
    return;
  }
  const mode = host.trails.find((t) => t.id === lineageId)?.mode === 'continuous' ? 'continuous' : 'discrete';
  if (mode === 'discrete') {
    if (host.continuousPage) return host.notice("can't move a continuous trail's living doc");
    const hadTrail = !!page.lineage_id;
    try {
      await cmd.setFocusLineage(page.id, lineageId);
    } catch (e) {
      console.error('setFocusLineage rejected:', e);
      return host.notice("couldn't move this page to that trail");
    }
    await host.refresh(lineageId);
    if (!hadTrail) await carryForward(host, lineageId);
    return;
  }

  let canonical: PageWithLines | null;
  try {
    canonical = await cmd.getCanonicalTrailPage(lineageId);
  } catch (e) {
    console.error('canonical trail page lookup failed:', e);
    return;
  }
  const doc = canonical?.page ?? null;
  const today = page.what_matters_now?.trim() ?? '';
  if (!doc) {
    if (host.continuousPage) return host.notice('write a new page first to start a continuous trail');
    try {
      await cmd.setFocusLineage(page.id, lineageId);
    } catch (e) {
      console.error('setFocusLineage rejected:', e);
      return host.notice("couldn't attach this page to the trail");
    }
    await host.refresh(lineageId);
    await host.stampToday(page.id, page.what_matters_now ?? null);
    return;
  }
  if (doc.id === page.id) {
    await host.refresh(lineageId);
    await host.stampToday(page.id, page.what_matters_now ?? null);
    return;
  }
  if (host.continuousPage) {
    host.visit(doc.id);
    await host.open(canonical!);
    await host.stampToday(doc.id, doc.what_matters_now ?? null);
    return;
  }
  // one emptiness rule: images and files count as writing
  if (!isEmptyDocument(host.shownDoc())) {
    try {
      // the merge deletes the page: its last typing must be stored before
      await host.settle(page.id);
      const merged = await cmd.appendPageToCanonical(page.id, lineageId);
      host.forget(page.id);
      host.visit(merged.page.id);
      await host.open(merged);
    } catch (e) {
      console.error('append_page_to_canonical rejected:', e);
      host.notice("couldn't merge this page into the trail");
    }
    return;
  }
  host.visit(doc.id);
  try {
    await host.settle(page.id);
  } catch (e) {
    console.error('source cleanup failed:', e);
    host.notice("couldn't merge this page into the trail");
    return;
  }
  await host.open(canonical!);
  try {
    host.forget(page.id);
    await cmd.deleteFocus(page.id);
  } catch (e) {
    console.error('source cleanup failed:', e);
  }
  await host.refresh(lineageId);
  await host.stampToday(doc.id, today || (doc.what_matters_now ?? null));
}
