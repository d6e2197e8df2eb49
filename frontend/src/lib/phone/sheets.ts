// The page screen's insert and trail sheets as lists of rows: which blocks the insert sheet
// offers for a query, and what the trail sheet shows for the typed text.

import { SLASH_ITEMS, type SlashItem } from '../editor/slashCommands';
import type { Lineage } from '../commands/types';
import { trailPath, trailTree } from '../trails/trails';

// ---- insert sheet

export const INSERT_SECTIONS = ['structure', 'lists', 'inline & code', 'velbrin blocks'] as const;
export const PARAGRAPH_ITEM: SlashItem = { title: 'paragraph', description: 'a plain line', section: 'structure' };
// marks and the marker removal act on text already written, not on a new block
const LEFT_OUT = new Set(['strikethrough', 'code', 'text']);

export interface InsertGroup {
  section: string;
  items: SlashItem[];
}

/** The insert sheet's groups for `query` (label or description, case ignored); empty groups go. */
export function insertGroups(query: string, items: readonly SlashItem[] = SLASH_ITEMS): InsertGroup[] {
  const q = query.trim().toLowerCase();
  const all = [PARAGRAPH_ITEM, ...items.filter((i) => !LEFT_OUT.has(i.title))];
  const hits = all.filter((i) => !q || i.title.toLowerCase().includes(q) || i.description.toLowerCase().includes(q));
  const last = INSERT_SECTIONS[INSERT_SECTIONS.length - 1];
  const sectionOf = (i: SlashItem) => ((INSERT_SECTIONS as readonly string[]).includes(i.section) ? i.section : last);
  return INSERT_SECTIONS.map((section) => ({ section, items: hits.filter((i) => sectionOf(i) === section) })).filter((g) => g.items.length > 0);
}

// ---- trail sheet

export const TRAIL_NAME_MAX = 36;

/** A trail name as the sheet shows it: at most 36 characters, the last of them "…" when cut. */
export function cutName(name: string): string {
  const chars = [...name];
  return chars.length > TRAIL_NAME_MAX ? `${chars.slice(0, TRAIL_NAME_MAX - 1).join('')}…` : name;
}

export type TrailRow =
  | { kind: 'start-top'; label: string; name: string }
  | { kind: 'nest-into'; label: string; name: string; trail: Lineage; detail: string }
  | { kind: 'start'; label: string; name: string }
  | { kind: 'start-living'; label: string; name: string }
  | { kind: 'start-inside'; label: string; name: string }
  | { kind: 'none'; label: string }
  | { kind: 'manage'; label: string; trail: Lineage; detail: string }
  | { kind: 'trail'; label: string; trail: Lineage; detail: string; value: string; action: 'put' | 'open' | null };

export interface TrailSheetInput {
  trails: readonly Lineage[];
  currentId: string | null;
  query: string;
  /** The new name waiting for a place to go inside, while one is being nested. */
  nesting: string | null;
  /** The page holds nothing yet (it may become a living document). */
  pageEmpty: boolean;
  pageCounts: ReadonlyMap<string, number>;
  pinCounts: ReadonlyMap<string, number>;
}

export interface TrailSheet {
  note: string | null;
  eyebrow: string | null;
  rows: TrailRow[];
  /** What Enter does: the create row, or the one trail whose name is the text. */
  enter: TrailRow | null;
}

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;
const ancestorsOf = (trails: readonly Lineage[], id: string) =>
  trailPath(trails, id)
    .slice(0, -1)
    .map((t) => cutName(t.name))
    .join(' › ');

export function trailSheet(i: TrailSheetInput): TrailSheet {
  const tree = trailTree(i.trails);
  if (i.nesting !== null) {
    const name = i.nesting;
    const rows: TrailRow[] = [
      { kind: 'start-top', label: `start “${cutName(name)}” at the top level`, name },
      ...tree.map((r): TrailRow => ({ kind: 'nest-into', label: cutName(r.trail.name), name, trail: r.trail, detail: ancestorsOf(i.trails, r.trail.id) })),
    ];
    return { note: `choose the trail “${cutName(name)}” goes inside.`, eyebrow: 'put it inside', rows, enter: null };
  }

  const typed = i.query.trim();
  const q = typed.toLowerCase();
  const rows: TrailRow[] = [];
  let enter: TrailRow | null = null;
  const same = q ? i.trails.filter((t) => t.name.trim().toLowerCase() === q) : [];
  if (typed && same.length === 0) {
    const start: TrailRow = { kind: 'start', label: `start the trail “${cutName(typed)}”`, name: typed };
    rows.push(start);
    enter = start;
    if (i.pageEmpty) rows.push({ kind: 'start-living', label: `start “${cutName(typed)}” as a living doc`, name: typed });
    if (i.trails.length > 0) rows.push({ kind: 'start-inside', label: 'start it inside a trail…', name: typed });
  }
  const current = i.currentId ? (i.trails.find((t) => t.id === i.currentId) ?? null) : null;
  if (current) {
    rows.push({ kind: 'none', label: 'no trail' });
    rows.push({ kind: 'manage', label: `manage “${cutName(current.name)}”`, trail: current, detail: 'rename, move, delete' });
  }
  for (const r of tree) {
    const t = r.trail;
    if (q && !t.name.toLowerCase().includes(q)) continue;
    const isCurrent = t.id === i.currentId;
    const living = t.mode === 'continuous';
    const pages = i.pageCounts.get(t.id) ?? 0;
    // a living trail is a document of its own: open it when it has one, else it cannot be chosen here
    const action = isCurrent ? null : living ? (pages > 0 ? 'open' : null) : 'put';
    const detail = [isCurrent ? 'this page' : living ? 'living doc' : '', ancestorsOf(i.trails, t.id)].filter(Boolean).join(' · ');
    const row: TrailRow = { kind: 'trail', label: cutName(t.name), trail: t, detail, value: `${plural(pages, 'page')} · ${plural(i.pinCounts.get(t.id) ?? 0, 'pin')}`, action };
    rows.push(row);
    if (same.length === 1 && same[0].id === t.id && action) enter = row;
  }
  return { note: typed ? null : 'type to find a trail, or a new name and return to start one.', eyebrow: null, rows, enter };
}
