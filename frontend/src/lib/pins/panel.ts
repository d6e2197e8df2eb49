// The pins panel's lists: which pins show under the filters, in which order and groups, and
// what a row shows for a pin whose block is open in the editor.
import type { Lineage, SharedObject } from '../commands/types';
import type { DocNode } from '../doc/types';
import { localDateString } from '../dates/localDate';
import { familyOf, pinKind, searchableText, STRUCTURED_TYPES, type Family } from './pinKinds';
import { pathText, trailTree } from '../trails/trails';

export interface PinFilter {
  scope: 'trail' | 'all';
  carries: boolean;
  onPage: boolean;
  kind: Family | null;
  query: string;
  sort: 'default' | 'newest';
}

export const freshFilter = (): PinFilter => ({ scope: 'trail', carries: false, onPage: false, kind: null, query: '', sort: 'default' });

const yourOrder = (a: SharedObject, b: SharedObject) =>
  a.object_type < b.object_type ? -1 : a.object_type > b.object_type ? 1 : a.position - b.position;

export function visiblePins(pins: readonly SharedObject[], f: PinFilter, pageId: string | null): SharedObject[] {
  const q = f.query.trim().toLowerCase();
  const out = pins.filter(
    (p) =>
      (!f.carries || !!p.auto_insert) &&
      (!f.onPage || p.source_page_id === pageId) &&
      (!f.kind || familyOf(pinKind(p)) === f.kind) &&
      (q === '' || searchableText(p).toLowerCase().includes(q)),
  );
  return out.sort(f.sort === 'newest' ? (a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : yourOrder(a, b)) : yourOrder);
}

export interface PinGroup {
  key: string;
  label: string;
  pins: SharedObject[];
}

export function groupPins(pins: readonly SharedObject[], scope: 'trail' | 'all', trails: readonly Lineage[], lineageId: string | null): PinGroup[] {
  const groups: PinGroup[] = [];
  const take = (key: string, label: string, keep: (p: SharedObject) => boolean) => {
    const list = pins.filter(keep);
    if (list.length > 0) groups.push({ key, label, pins: list });
  };
  if (scope === 'all') {
    const tree = trailTree(trails);
    const inTree = new Set(tree.map((r) => r.trail.id));
    for (const r of tree) take(r.trail.id, pathText(trails, r.trail.id), (p) => p.lineage_id === r.trail.id);
    const others = [...new Set(pins.map((p) => p.lineage_id).filter((id): id is string => !!id && !inTree.has(id)))];
    for (const id of others) take(id, 'another trail', (p) => p.lineage_id === id);
    take('everywhere', 'everywhere', (p) => !p.lineage_id);
  } else {
    take('trail', 'on this trail', (p) => !!lineageId && p.lineage_id === lineageId);
    take('parents', 'from parent trails', (p) => !!p.lineage_id && p.lineage_id !== lineageId);
    take('everywhere', 'everywhere', (p) => !p.lineage_id);
  }
  return groups;
}

export function sourceLine(p: SharedObject, scope: 'trail' | 'all', trails: readonly Lineage[], lineageId: string | null): string | null {
  if (scope === 'all' || (lineageId && p.lineage_id === lineageId)) return null;
  if (!p.lineage_id) return lineageId ? 'from everywhere' : null;
  const t = trails.find((x) => x.id === p.lineage_id);
  return t ? `from ${t.name} (parent trail)` : 'from a parent trail';
}

function plainText(n: DocNode): string {
  if (n.type === 'text') return n.text ?? '';
  return (n.content ?? []).map(plainText).join(n.type === 'doc' || (n.content ?? []).some((c) => c.type !== 'text') ? '\n' : '');
}

/** The pin as its row shows it: the live block's title and content when it is open in the editor. */
export function effectivePin(p: SharedObject, live: DocNode | undefined): SharedObject {
  if (!live) return p;
  const first = live.type === 'doc' ? live.content?.[0] : live;
  const title = String(first?.attrs?.blockTitle ?? '').trim();
  const structured = STRUCTURED_TYPES.has(p.object_type);
  const content = structured ? JSON.stringify(live.type === 'doc' ? live : { type: 'doc', content: [live] }) : plainText(live);
  return { ...p, title: title || p.title, content };
}

const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

/** "today", "yesterday", a weekday within the week, else "3 feb" (with the year when another). */
export function relativeDate(text: string | null | undefined, now: Date = new Date()): string {
  if (!text) return '';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((day(now) - day(d)) / 86_400_000);
  if (diff === 0) return 'today';
  if (diff === 1) return 'yesterday';
  if (diff >= 2 && diff <= 6) return WEEKDAYS[d.getDay()];
  const base = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return d.getFullYear() === now.getFullYear() ? base : `${base} ${d.getFullYear()}`;
}

export const todayKey = () => localDateString();

/** Moves `id` to just before `before` and numbers the group 1..n. */
export function reorderGroup(group: readonly SharedObject[], id: string, before: string): SharedObject[] | null {
  if (id === before) return null;
  const from = group.findIndex((p) => p.id === id);
  if (from < 0 || !group.some((p) => p.id === before)) return null;
  const rest = group.filter((p) => p.id !== id);
  rest.splice(rest.findIndex((p) => p.id === before), 0, group[from]);
  return rest.map((p, i) => ({ ...p, position: i + 1 }));
}
