// Launch actions queued by the shell (launch arguments, deep links, tray and shortcut actions):
// taking them with take_desktop_actions and turning each into something the page view shows.
import type { DesktopAction, PageMentionItem, PageWithLines, PinReferenceItem, SharedObject } from '../commands/types';
import { findPin } from '../pins/pins';

export type NormalizedAction =
  | { kind: 'today' }
  | { kind: 'new' }
  | { kind: 'page'; id: string }
  | { kind: 'pin'; id: string }
  | { kind: 'capture'; text: string }
  | { kind: 'attach'; path: string }
  | { kind: 'ignore'; reason: string };

export function normalizeDesktopAction(action: DesktopAction | null | undefined): NormalizedAction {
  const kind = action?.kind;
  const value = typeof action?.value === 'string' ? action.value : '';
  switch (kind) {
    case 'today':
      return { kind: 'today' };
    case 'new-page':
      return { kind: 'new' };
    case 'page':
      return value ? { kind: 'page', id: value } : { kind: 'ignore', reason: 'a page link with no id' };
    case 'pin':
      return value ? { kind: 'pin', id: value } : { kind: 'ignore', reason: 'a pin link with no id' };
    case 'capture':
      return value.trim() ? { kind: 'capture', text: value } : { kind: 'ignore', reason: 'nothing to capture' };
    case 'file':
      return value ? { kind: 'attach', path: value } : { kind: 'ignore', reason: 'a file with no path' };
    case 'toggle':
    case 'show':
    case 'hidden':
      return { kind: 'ignore', reason: "the window's own" };
    case 'unknown':
      return { kind: 'ignore', reason: `not understood: ${value}` };
    default:
      return { kind: 'ignore', reason: `no such action: ${String(kind)}` };
  }
}

/** The page the page view is asked to show next. */
export interface FocusTarget {
  page_id: string;
  date: string;
  page_number: number;
}

export type Intent = { capture: string } | { attach: string } | { revealPin: string };

export type DesktopIntent = { seq: number; pageId: string } & Partial<{
  capture: string;
  attach: string;
  revealPin: string;
}>;

export const PAGE_NOT_HERE = 'this page is not on this device.';
export const PIN_NOT_HERE = 'this pin is not on this device.';
export const PIN_PAGE_GONE = "this pin's page is gone. the pin is still in memory.";

export interface DrainDeps {
  takeDesktopActions(): Promise<DesktopAction[] | null>;
  getOrCreateToday(): Promise<PageWithLines | null>;
  createNewPage(date: string): Promise<PageWithLines | null>;
  getPageForMention(pageId: string): Promise<PageMentionItem | null>;
  getPinForReference(pinId: string): Promise<PinReferenceItem | null>;
  getPins(lineageId: string | null): Promise<SharedObject[]>;
  today(): string;
  /** Shows a page (continueFocus, space "page") with an optional intent. */
  show(target: FocusTarget, intent?: Intent): void;
  /** Sets continueFocus to the record (or null) and space "page" without an intent. */
  showNew(target: FocusTarget | null): void;
  notice(text: string): void;
}

export function focusFromPageRow(row: { id: string; date: string; page_number: number }): FocusTarget {
  return { page_id: row.id, date: row.date, page_number: row.page_number };
}

export function focusFromMention(m: PageMentionItem): FocusTarget {
  return { page_id: m.page_id, date: m.date, page_number: m.page_number };
}

/**
 * The source page of a pin. The reference record carries no source page, so the pin is looked up
 * among the pins visible from its trail (get_pins with the pin's trail answers that trail's pins,
 * its ancestors' and the global ones; without a trail, the global pins).
 */
export async function pinSourcePageId(
  ref: PinReferenceItem,
  getPins: (lineageId: string | null) => Promise<SharedObject[]>,
): Promise<string | null> {
  const pin = findPin(await getPins(ref.lineage_id ?? null), ref.id);
  return pin?.source_page_id ?? null;
}

async function act(a: NormalizedAction, d: DrainDeps): Promise<void> {
  switch (a.kind) {
    case 'today': {
      const r = await d.getOrCreateToday();
      if (r?.page) d.show(focusFromPageRow(r.page));
      return;
    }
    case 'new': {
      const r = await d.createNewPage(d.today());
      d.showNew(r?.page ? focusFromPageRow(r.page) : null);
      return;
    }
    case 'page': {
      const m = await d.getPageForMention(a.id);
      if (m) d.show(focusFromMention(m));
      else d.notice(PAGE_NOT_HERE);
      return;
    }
    case 'pin': {
      const ref = await d.getPinForReference(a.id);
      if (!ref) return d.notice(PIN_NOT_HERE);
      const sourceId = await pinSourcePageId(ref, d.getPins);
      if (!sourceId) return d.notice(PIN_PAGE_GONE);
      const m = await d.getPageForMention(sourceId);
      if (m) d.show(focusFromMention(m), { revealPin: a.id });
      else d.notice(PIN_PAGE_GONE);
      return;
    }
    case 'capture':
    case 'attach': {
      const r = await d.getOrCreateToday();
      if (!r?.page) return;
      d.show(focusFromPageRow(r.page), a.kind === 'capture' ? { capture: a.text } : { attach: a.path });
      return;
    }
    case 'ignore':
      console.info('desktop action ignored:', a.reason);
  }
}

/** Takes every queued action and acts on each in order; one failing action does not stop the rest. */
export async function drainDesktopActions(d: DrainDeps): Promise<void> {
  let actions: DesktopAction[] | null;
  try {
    actions = await d.takeDesktopActions();
  } catch {
    return;
  }
  for (const action of actions ?? []) {
    try {
      await act(normalizeDesktopAction(action), d);
    } catch (e) {
      console.error('desktop action failed:', action, e);
    }
  }
}
