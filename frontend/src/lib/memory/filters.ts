// The memory view's lists under its filters: which pages and pins show, the count line, the filter
// pills, the trails sidebar's rows and counts. Pure functions over the records the view holds.
import type { Lineage, PageSummary, SharedObject, TrailCount } from '../commands/types';
import { daysAgo } from '../dates/localDate';
import { searchableText } from '../pins/pinKinds';
import { subtreeIds, trailTree } from '../trails/trails';
import { shortDay } from './dates';

export const UNTRAILED = '__untrailed__';

export type DateFilter =
  | { kind: 'today' }
  | { kind: 'thisWeek' }
  | { kind: 'thisMonth' }
  | { kind: 'all' }
  | { kind: 'specific'; date: string }
  | { kind: 'range'; from: string; to: string };

export type Sort = 'date' | 'updated_at';
export type Tab = 'pages' | 'trailmap' | 'pins';
/** null: all trails; a trail id; or UNTRAILED. */
export type TrailChoice = string | null;
/** null: everything; UNTRAILED; or the chosen trail with all its descendants. */
export type Scope = null | typeof UNTRAILED | Set<string>;

export interface Filters {
  choice: TrailChoice;
  pinnedOnly: boolean;
  sort: Sort;
  date: DateFilter | null;
  /** Whether the user chose the date filter (the first "this month" is the view's own). */
  dateChosen: boolean;
  onPage: boolean;
  query: string;
}

export const freshFilters = (): Filters => ({
  choice: null,
  pinnedOnly: false,
  sort: 'date',
  date: { kind: 'thisMonth' },
  dateChosen: false,
  onPage: false,
  query: '',
});

/** "show everything": all trails, all dates, sorted by date, nothing searched. */
export const everything = (f: Filters): Filters => ({ ...f, choice: null, pinnedOnly: false, date: null, dateChosen: true, sort: 'date', onPage: false, query: '' });

export function trailScope(choice: TrailChoice, trails: readonly Lineage[]): Scope {
  if (choice === null) return null;
  if (choice === UNTRAILED) return UNTRAILED;
  return subtreeIds(trails, choice);
}

export function inScope(lineageId: string | null | undefined, scope: Scope): boolean {
  if (scope === null) return true;
  if (scope === UNTRAILED) return !lineageId;
  return !!lineageId && scope.has(lineageId);
}

export function dateKeeps(f: DateFilter | null, date: string, today: string): boolean {
  if (!f) return true;
  switch (f.kind) {
    case 'today':
      return date === today;
    case 'specific':
      return date === f.date;
    case 'range':
      return f.from <= date && date <= f.to;
    case 'thisWeek':
    case 'thisMonth': {
      const from = daysAgo(f.kind === 'thisWeek' ? 6 : 29, new Date(`${today}T12:00:00`));
      return from <= date && date <= today;
    }
    default:
      return true;
  }
}

/** The date filter as the lists apply it: suspended while searching unless the user chose one. */
export const effectiveDate = (f: Filters, searching: boolean): DateFilter | null => (searching && !f.dateChosen ? null : f.date);

export interface PageInputs {
  pool: readonly PageSummary[];
  /** The specific day's pages from get_focuses_for_date (only while that filter is set). */
  dayPages: readonly PageSummary[];
  results: readonly PageSummary[] | null;
  trails: readonly Lineage[];
  filters: Filters;
  today: string;
}

export const isSearching = (i: { results: readonly unknown[] | null; filters: Filters }) => !!i.results && i.filters.query.trim() !== '';

const newestFirst = (key: Sort) => (a: PageSummary, b: PageSummary) => {
  const ka = (key === 'updated_at' ? a.updated_at : a.date) ?? '';
  const kb = (key === 'updated_at' ? b.updated_at : b.date) ?? '';
  if (ka !== kb) return ka < kb ? 1 : -1;
  return b.page_number - a.page_number;
};

/** The pages shown and the total the count line compares them with. */
export function pagesShown(i: PageInputs): { shown: PageSummary[]; total: number } {
  const f = i.filters;
  let list: PageSummary[] = [...i.pool];
  if (f.date?.kind === 'specific') {
    const have = new Set(list.map((p) => p.id));
    list.push(...i.dayPages.filter((p) => !have.has(p.id)));
  }
  const searching = isSearching(i);
  if (searching) {
    const byId = new Map(list.map((p) => [p.id, p]));
    list = i.results!.map((r) => byId.get(r.id) ?? r).sort(newestFirst(f.sort));
  }
  const scope = trailScope(f.choice, i.trails);
  list = list.filter((p) => inScope(p.lineage_id, scope));
  const total = list.length;
  if (f.pinnedOnly) list = list.filter((p) => (p.pin_count ?? 0) > 0);
  const d = effectiveDate(f, searching);
  list = list.filter((p) => dateKeeps(d, p.date, i.today));
  return { shown: list, total };
}

export interface PinInputs {
  trailPins: readonly SharedObject[];
  loosePins: readonly SharedObject[];
  trails: readonly Lineage[];
  filters: Filters;
  today: string;
}

/** The pins shown (pins tab and trail map) and the total for the count line. */
export function pinsShown(i: PinInputs): { shown: SharedObject[]; total: number } {
  const f = i.filters;
  const scope = trailScope(f.choice, i.trails);
  const seen = new Set<string>();
  const scoped = [...i.trailPins, ...i.loosePins].filter((p) => !seen.has(p.id) && !!seen.add(p.id) && inScope(p.lineage_id, scope));
  const q = f.query.trim().toLowerCase();
  const matching = q === '' ? scoped : scoped.filter((p) => searchableText(p).toLowerCase().includes(q));
  const d = q !== '' && !f.dateChosen ? null : f.date;
  return { shown: matching.filter((p) => dateKeeps(d, (p.created_at ?? '').slice(0, 10), i.today)), total: matching.length };
}

export interface Pill {
  key: 'trail' | 'date' | 'sort' | 'pinned' | 'onPage';
  label: string;
  /** Whether the pill takes items away (the sort pill only reorders). */
  hides: boolean;
}

const TAB_PILLS: Record<Tab, Pill['key'][]> = {
  pages: ['trail', 'date', 'sort', 'pinned', 'onPage'],
  trailmap: ['trail', 'date', 'pinned', 'onPage'],
  pins: ['trail', 'date'],
};

export function dateLabel(d: DateFilter): string | null {
  switch (d.kind) {
    case 'today':
      return 'today';
    case 'thisWeek':
      return 'this week';
    case 'thisMonth':
      return 'this month';
    case 'specific':
      return shortDay(d.date);
    case 'range':
      return `${shortDay(d.from)} – ${shortDay(d.to)}`;
    default:
      return null;
  }
}

export function pills(tab: Tab, f: Filters, trails: readonly Lineage[], searching: boolean): Pill[] {
  const out: Pill[] = [];
  for (const key of TAB_PILLS[tab]) {
    if (key === 'trail' && f.choice !== null)
      out.push({ key, hides: true, label: f.choice === UNTRAILED ? 'untrailed' : (trails.find((t) => t.id === f.choice)?.name ?? 'trail') });
    if (key === 'date') {
      const d = effectiveDate(f, searching);
      const label = d ? dateLabel(d) : null;
      if (label) out.push({ key, hides: true, label });
    }
    if (key === 'sort' && f.sort !== 'date') out.push({ key, hides: false, label: 'recently edited' });
    if (key === 'pinned' && f.pinnedOnly) out.push({ key, hides: true, label: 'pinned only' });
    if (key === 'onPage' && f.onPage) out.push({ key, hides: true, label: 'on page' });
  }
  return out;
}

/** The filters with one pill taken away. */
export function removePill(f: Filters, key: Pill['key']): Filters {
  switch (key) {
    case 'trail':
      return { ...f, choice: null };
    case 'date':
      return { ...f, date: null, dateChosen: true };
    case 'sort':
      return { ...f, sort: 'date' };
    case 'pinned':
      return { ...f, pinnedOnly: false };
    default:
      return { ...f, onPage: false };
  }
}

export const activeFilterCount = (f: Filters) => (f.choice !== null ? 1 : 0) + (f.pinnedOnly ? 1 : 0);
export const isFiltered = (f: Filters) => f.query.trim() !== '' || activeFilterCount(f) > 0 || (!!f.date && f.date.kind !== 'all');

const plural = (n: number, one: string) => `${n} ${n === 1 ? one : `${one}s`}`;

function joinQuoted(labels: string[]): string {
  const q = labels.map((l) => `"${l}"`);
  return q.length <= 1 ? q.join('') : `${q.slice(0, -1).join(', ')} and ${q[q.length - 1]}`;
}

export interface CountInputs {
  tab: Tab;
  shown: number;
  total: number;
  pills: Pill[];
  /** For pages: no search, a trail chosen, and the pool only partly loaded. */
  poolSize?: number;
  poolComplete?: boolean;
  searching?: boolean;
  choice?: TrailChoice;
  /** The sum of the page counts of the scope's trails. */
  trailPages?: number;
}

export function countLine(c: CountInputs): string {
  const one = c.tab === 'pins' ? 'pin' : 'page';
  const hidden = c.total - c.shown;
  const hiders = c.pills.filter((p) => p.hides).map((p) => p.label);
  let text = hidden <= 0 || hiders.length === 0 ? plural(c.shown, one) : `${c.shown} of ${plural(c.total, one)} · ${hidden} hidden by ${joinQuoted(hiders)}`;
  if (
    c.tab !== 'pins' &&
    !c.searching &&
    c.choice &&
    c.choice !== UNTRAILED &&
    !c.poolComplete &&
    (c.trailPages ?? 0) > c.total
  ) {
    text += `${text.includes(' · ') ? ' · ' : ' '}from the newest ${c.poolSize} · ${c.trailPages} on this trail`;
  }
  return text;
}

export interface SidebarRow {
  trail: Lineage;
  depth: number;
  hasChildren: boolean;
  collapsed: boolean;
  pages: number;
  pins: number;
}

const countMap = (pairs: readonly TrailCount[]) => new Map(pairs.map(([id, n]) => [id, n]));

export function sidebarRows(trails: readonly Lineage[], pageCounts: readonly TrailCount[], pinCounts: readonly TrailCount[], finder: string, collapsed: ReadonlySet<string>): SidebarRow[] {
  const pages = countMap(pageCounts);
  const pins = countMap(pinCounts);
  const tree = trailTree(trails);
  const q = finder.trim().toLowerCase();
  let keep: Set<string> | null = null;
  if (q !== '') {
    keep = new Set();
    const byId = new Map(trails.map((t) => [t.id, t]));
    for (const t of trails)
      if (t.name.toLowerCase().includes(q)) {
        let cur: Lineage | undefined = t;
        while (cur && !keep.has(cur.id)) {
          keep.add(cur.id);
          cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
        }
      }
  }
  const out: SidebarRow[] = [];
  let hideBelow = -1;
  for (const r of tree) {
    if (keep) {
      if (!keep.has(r.trail.id)) continue;
    } else {
      if (hideBelow >= 0 && r.depth > hideBelow) continue;
      hideBelow = -1;
      if (collapsed.has(r.trail.id) && r.hasChildren) hideBelow = r.depth;
    }
    out.push({ ...r, collapsed: !keep && collapsed.has(r.trail.id), pages: pages.get(r.trail.id) ?? 0, pins: pins.get(r.trail.id) ?? 0 });
  }
  return out;
}

/** The "all trails" and "untrailed" rows' counts; a page count is null when the pool cannot tell it. */
export function summaryCounts(pool: readonly PageSummary[], poolComplete: boolean, pageCounts: readonly TrailCount[], pinCounts: readonly TrailCount[]) {
  const untrailedPages = poolComplete ? pool.filter((p) => !p.lineage_id).length : null;
  const trailPages = pageCounts.reduce((s, [id, n]) => (id ? s + n : s), 0);
  const allPins = pinCounts.reduce((s, [, n]) => s + n, 0);
  const loosePins = pinCounts.find(([id]) => id === null)?.[1] ?? 0;
  return {
    all: { pages: untrailedPages === null ? null : trailPages + untrailedPages, pins: allPins },
    untrailed: { pages: untrailedPages, pins: loosePins },
  };
}

export function countLabel(pages: number | null, pins: number): string {
  const pinText = pins === 1 ? '1 pin' : `${pins} pins`;
  return pages === null ? pinText : `${pages === 1 ? '1 page' : `${pages} pages`}, ${pinText}`;
}
