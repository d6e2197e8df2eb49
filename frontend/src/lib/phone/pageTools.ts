// The phone page screen's block tools: the gutter handle's press, dropping a lifted block, the
// block action sheet's rows, the turn-into rows, the suggestion strip's labels and the days sheet.

import type { BlockAction, ConvertTarget } from '../editor/blockConvert';
import { TARGET_LABELS } from '../editor/blockConvert';
import type { MentionItem } from '../editor/mentionCommand';

export const PRESS_MS = 350;
export const PRESS_SLOP_PX = 10;

/** What a press on the block handle became: still held, cancelled by moving, or lifted. */
export type Press = 'pending' | 'cancelled' | 'lifted';

/** The press after the pointer moved `moved` px (largest axis) with `heldMs` since it went down. */
export function pressAfter(state: Press, heldMs: number, moved: number): Press {
  if (state !== 'pending') return state;
  if (moved >= PRESS_SLOP_PX) return 'cancelled';
  return heldMs >= PRESS_MS ? 'lifted' : 'pending';
}

/** The drop index among the blocks: the first block whose middle lies below `y`, one less after the lifted one. */
export function dropIndex(middles: readonly number[], y: number, lifted: number): number {
  let i = middles.findIndex((m) => m > y);
  if (i < 0) i = middles.length;
  return i > lifted ? i - 1 : i;
}

/** Where a released lifted block goes, or null when the drop does nothing. */
export function dropTarget(middles: readonly number[], y: number, lifted: number, canvas: { top: number; bottom: number }): number | null {
  if (middles.length === 0 || lifted < 0 || lifted >= middles.length) return null;
  if (y < canvas.top || y > canvas.bottom) return null;
  const to = dropIndex(middles, y, lifted);
  return to === lifted ? null : to;
}

/** Pixels to scroll the canvas this frame while a lifted block is held near its top or bottom. */
export function edgeScroll(y: number, canvas: { top: number; bottom: number }): number {
  const height = canvas.bottom - canvas.top;
  if (height <= 0) return 0;
  const band = Math.min(60, height / 2);
  if (y < canvas.top + band) return -Math.round((12 * Math.min(band, canvas.top + band - y)) / band);
  if (y > canvas.bottom - band) return Math.round((12 * Math.min(band, y - (canvas.bottom - band))) / band);
  return 0;
}

export type PhoneBlockAction = BlockAction | 'move-up' | 'move-down' | 'unpin';

export const PHONE_ACTION_LABELS: Record<PhoneBlockAction, string> = {
  pin: 'pin',
  copy: 'copy',
  title: 'title',
  convert: 'turn into',
  'insert-below': 'insert below',
  delete: 'delete',
  'move-up': 'move up',
  'move-down': 'move down',
  unpin: 'unpin',
};

/**
 * The block actions sheet: the desktop menu's actions for the block, with "move up" and "move
 * down" before "delete" (or at the end) and "unpin" first for a block whose pin still resolves.
 * A read-only page keeps only copy, pin and unpin.
 */
export function phoneBlockActions(desktop: readonly BlockAction[], o: { pinned: boolean; readonly: boolean; canMoveUp: boolean; canMoveDown: boolean }): PhoneBlockAction[] {
  let out: PhoneBlockAction[] = desktop.filter((a) => !(o.pinned && a === 'pin'));
  if (o.readonly) {
    // the desktop menu leaves copy out of a page it cannot change; the phone keeps it
    out = [...(out.includes('pin') ? (['pin'] as const) : []), 'copy'];
  } else {
    const moves: PhoneBlockAction[] = [...(o.canMoveUp ? (['move-up'] as const) : []), ...(o.canMoveDown ? (['move-down'] as const) : [])];
    const at = out.indexOf('delete');
    out.splice(at < 0 ? out.length : at, 0, ...moves);
  }
  return o.pinned ? ['unpin', ...out] : out;
}

export type ConvertRow = { kind: 'target'; target: ConvertTarget; label: string } | { kind: 'plain'; to: 'list' | 'heading'; label: string };

/** The turn-into rows: the block's targets, or for a plain paragraph "list" and "heading". */
export function convertRows(nodeType: string, targets: readonly ConvertTarget[]): ConvertRow[] {
  if (targets.length > 0) return targets.map((target) => ({ kind: 'target', target, label: TARGET_LABELS[target] }));
  if (nodeType === 'paragraph')
    return [
      { kind: 'plain', to: 'list', label: 'list' },
      { kind: 'plain', to: 'heading', label: 'heading' },
    ];
  return [];
}

const MAX_REFS = 8;

/** A page reference's label on the strip: past 32 characters, "…" and its last 31. */
export function pageStripLabel(label: string): string {
  const chars = [...label];
  return chars.length > 32 ? `…${chars.slice(-31).join('')}` : label;
}

/** A pin reference's label on the strip: "pin · " and its first 31 characters, "…" when cut. */
export function pinStripLabel(label: string): string {
  const chars = [...label];
  return `pin · ${chars.length > 31 ? `${chars.slice(0, 31).join('')}…` : label}`;
}

export interface StripSuggestion {
  label: string;
  item: MentionItem;
}

/** The mention strip: up to 8 page and pin references, then the offers to start a trail. */
export function mentionStrip(items: readonly MentionItem[]): StripSuggestion[] {
  const refs: StripSuggestion[] = [];
  const offers: StripSuggestion[] = [];
  for (const it of items) {
    if (it.kind === 'ref') refs.push({ label: pageStripLabel(it.label), item: it });
    else if (it.kind === 'pin-ref') refs.push({ label: pinStripLabel(it.label), item: it });
    else if (it.kind === 'create-subtrail') offers.push({ label: `new trail “${it.query}” in ${it.parentName || 'this trail'}`, item: it });
    else offers.push({ label: `new trail “${it.query}”`, item: it });
  }
  return [...refs.slice(0, MAX_REFS), ...offers];
}

/** The days sheet of a living document: its day markers newest first, each date once. */
export function dayRows(markers: readonly { date: string; whatMatters: string }[]): { date: string; whatMatters: string }[] {
  const seen = new Map<string, string>();
  for (const m of markers) if (m.date && !seen.has(m.date)) seen.set(m.date, m.whatMatters ?? '');
  return [...seen.entries()].sort((a, b) => (a[0] < b[0] ? 1 : a[0] > b[0] ? -1 : 0)).map(([date, whatMatters]) => ({ date, whatMatters }));
}

/**
 * The desktop page header on a phone-sized window while the soft keyboard is open and no overlay
 * is: one pill, "today" or the viewed date, then " · " and the trail when there is one.
 */
export function collapsedHeader(i: { phone: boolean; keyboardOpen: boolean; overlays: number; viewedDate: string; today: string; trailName: string | null; dateText: (d: string) => string }): string | null {
  if (!i.phone || !i.keyboardOpen || i.overlays > 0) return null;
  const day = i.viewedDate === i.today ? 'today' : i.dateText(i.viewedDate);
  return i.trailName ? `${day} · ${i.trailName}` : day;
}
