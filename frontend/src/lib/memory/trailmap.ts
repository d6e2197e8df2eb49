// The trail map's spine of days and the texts the cards show: a page's preview line, its search
// snippet and its day markers.
import type { Lineage, PageSummary, SharedObject } from '../commands/types';
import type { DocNode } from '../doc/types';
import { displayTitle, parseJson } from '../pins/pinKinds';
import { trailPath } from '../trails/trails';
import { UNTRAILED } from './filters';

function readDoc(json: string | null | undefined): DocNode | null {
  const v = parseJson(json ?? '');
  return v && typeof v === 'object' && !Array.isArray(v) && (v as DocNode).type === 'doc' ? (v as DocNode) : null;
}

/** Day markers and pinned blocks are not the page's own running text. */
const skipped = (n: DocNode) => n.type === 'dayMarker' || (n.type !== 'pinRef' && typeof n.attrs?.pinId === 'string' && n.attrs.pinId !== '');

function firstPlainBlock(doc: DocNode): string | null {
  let found: string | null = null;
  const visit = (n: DocNode) => {
    if (found !== null || skipped(n)) return;
    const kids = n.content ?? [];
    if (n.type !== 'doc' && kids.length > 0 && kids.every((c) => c.type === 'text' || c.type === 'hardBreak' || !c.content)) {
      const text = kids.map((c) => (c.type === 'text' ? (c.text ?? '') : c.type === 'hardBreak' ? '\n' : '')).join('');
      if (text.trim() !== '') {
        found = text;
        return;
      }
    }
    kids.forEach(visit);
  };
  visit(doc);
  return found;
}

/** The line under a page's title, or null when it would repeat the title or there is none. */
export function previewLine(s: Pick<PageSummary, 'preview_lines' | 'content_json' | 'what_matters_now'>): string | null {
  let line: string | null = (s.preview_lines ?? []).find((l) => l.trim() !== '') ?? null;
  if (line === null) {
    const doc = readDoc(s.content_json);
    line = doc ? firstPlainBlock(doc) : null;
  }
  if (line === null) return null;
  const text = line.replace(/\s+/g, ' ').trim();
  if (text === '' || text === (s.what_matters_now ?? '').trim()) return null;
  return text.length > 160 ? `${text.slice(0, 159).trimEnd()}…` : text;
}

/** All text of a page, a break after each node with children, white space collapsed. */
export function pageText(json: string | null | undefined): string {
  const doc = readDoc(json);
  if (!doc) return '';
  const out: string[] = [];
  const visit = (n: DocNode) => {
    if (skipped(n)) return;
    if (n.type === 'text') out.push(n.text ?? '');
    if (n.content?.length) {
      n.content.forEach(visit);
      out.push('\n');
    }
  };
  visit(doc);
  return out.join('').replace(/\s+/g, ' ').trim();
}

export interface Snippet {
  before: string;
  match: string;
  after: string;
}

/** Up to 60 characters either side of the first match of the query, "…" where cut. */
export function cardSnippet(text: string, query: string): Snippet | null {
  const q = query.trim();
  if (q === '') return null;
  const at = text.toLowerCase().indexOf(q.toLowerCase());
  if (at < 0) return null;
  const from = Math.max(0, at - 60);
  const to = Math.min(text.length, at + q.length + 60);
  return {
    before: (from > 0 ? '…' : '') + text.slice(from, at),
    match: text.slice(at, at + q.length),
    after: text.slice(at + q.length, to) + (to < text.length ? '…' : ''),
  };
}

/** The day markers of a continuous trail's document, newest (last) first. */
export function dayMarkers(json: string | null | undefined): { date: string; whatMatters: string }[] {
  const doc = readDoc(json);
  const out: { date: string; whatMatters: string }[] = [];
  const visit = (n: DocNode) => {
    if (n.type === 'dayMarker') out.push({ date: String(n.attrs?.date ?? ''), whatMatters: String(n.attrs?.whatMatters ?? '') });
    n.content?.forEach(visit);
  };
  if (doc) visit(doc);
  return out.reverse();
}

export interface MapPin {
  pin: SharedObject;
  title: string;
}

export type MapEntry =
  | { kind: 'page'; crumb: string | null; page: PageSummary; title: string; untitled: boolean; preview: string | null; pins: MapPin[] }
  | { kind: 'loose'; crumb: string | null; pin: MapPin };

export interface MapGroup {
  /** The trail id, or UNTRAILED. */
  trailId: string;
  name: string;
  entries: MapEntry[];
}

export interface MapDay {
  date: string;
  groups: MapGroup[];
}

const mapPin = (pin: SharedObject): MapPin => ({ pin, title: displayTitle(pin) ?? 'untitled pin' });

/** Every page and pin under its day, newest day first, each day grouped by trail. */
export function trailMapDays(pages: readonly PageSummary[], pins: readonly SharedObject[], trails: readonly Lineage[], lineageId: string | null): MapDay[] {
  const pageById = new Map(pages.map((p) => [p.id, p]));
  const days = new Map<string, { pages: PageSummary[]; pins: SharedObject[] }>();
  const at = (d: string) => {
    let v = days.get(d);
    if (!v) days.set(d, (v = { pages: [], pins: [] }));
    return v;
  };
  for (const p of pages) if (p.date) at(p.date).pages.push(p);
  for (const pin of pins) {
    const src = pin.source_page_id ? pageById.get(pin.source_page_id) : undefined;
    const day = src?.date || (pin.created_at ?? '').slice(0, 10);
    if (day) at(day).pins.push(pin);
  }
  const byId = new Map(trails.map((t) => [t.id, t]));
  const crumbOf = (id: string): string | null => {
    if (id === UNTRAILED) return 'untrailed';
    if (id === lineageId) return null;
    if (lineageId) return byId.get(id)?.name ?? null;
    const path = trailPath(trails, id).map((t) => t.name);
    return path.length ? path.join(' › ') : null;
  };
  return [...days.keys()]
    .sort((a, b) => (a < b ? 1 : a > b ? -1 : 0))
    .map((date) => {
      const d = days.get(date)!;
      const groups = new Map<string, { pages: PageSummary[]; pins: SharedObject[] }>();
      const g = (id: string) => {
        let v = groups.get(id);
        if (!v) groups.set(id, (v = { pages: [], pins: [] }));
        return v;
      };
      for (const p of d.pages) g(p.lineage_id || UNTRAILED).pages.push(p);
      for (const pin of d.pins) g(pin.lineage_id || UNTRAILED).pins.push(pin);
      const nameOf = (id: string) => (id === UNTRAILED ? 'untrailed' : (byId.get(id)?.name ?? 'trail'));
      const ordered = [...groups.entries()].sort(([ia, a], [ib, b]) => {
        if ((ia === UNTRAILED) !== (ib === UNTRAILED)) return ia === UNTRAILED ? 1 : -1;
        if (a.pages.length !== b.pages.length) return b.pages.length - a.pages.length;
        if (a.pins.length !== b.pins.length) return b.pins.length - a.pins.length;
        return nameOf(ia).localeCompare(nameOf(ib));
      });
      return {
        date,
        groups: ordered.map(([id, v]) => {
          const crumb = crumbOf(id);
          const onPage = new Set(v.pages.map((p) => p.id));
          const entries: MapEntry[] = v.pages.map((page) => {
            const title = (page.what_matters_now ?? '').trim();
            return {
              kind: 'page',
              crumb,
              page,
              title: title || 'untitled',
              untitled: title === '',
              preview: previewLine(page),
              pins: v.pins.filter((pin) => pin.source_page_id === page.id).map(mapPin),
            };
          });
          for (const pin of v.pins) if (!pin.source_page_id || !onPage.has(pin.source_page_id)) entries.push({ kind: 'loose', crumb, pin: mapPin(pin) });
          return { trailId: id, name: nameOf(id), entries };
        }),
      };
    });
}
