// The mock backend's in-memory store and the queries its command groups share. The records are
// the commands' own (lib/commands/types.ts); a stored pin lacks only the two fields that are
// worked out when it is answered.
import type { BlockWithItems, Line, Lineage, Page, PageMentionItem, PageSummary, PageWithLines, SharedObject } from '../commands/types';
import { localDateString } from '../dates/localDate';
import { parseDoc, referencedIds, walk } from './storedDocument';

export type StoredPin = Omit<SharedObject, 'source_page_lineage_id' | 'diverged'> & { auto_insert: number };

export interface MockStore {
  /** Keyed by the date, a hyphen and the page number. */
  pages: Map<string, Page>;
  /** Keyed by page id. */
  lines: Map<string, Line[]>;
  pins: StoredPin[];
  lineages: Map<string, Lineage>;
  blocks: Map<string, BlockWithItems>;
  settings: Record<string, string>;
  onboardingComplete: boolean;
}

export interface MockSnapshot {
  pages: [string, Page][];
  lines: [string, Line[]][];
  pins: StoredPin[];
  lineages: [string, Lineage][];
  blocks: [string, BlockWithItems][];
  settings: Record<string, string>;
  onboardingComplete: boolean;
}

/** The bodies of one command group, by command name. */
export type Handlers = Record<string, (a: Record<string, unknown>) => unknown>;

export const NO_ROWS = 'Query returned no rows';

export function uuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export function emptyStore(): MockStore {
  return {
    pages: new Map(),
    lines: new Map(),
    pins: [],
    lineages: new Map(),
    blocks: new Map(),
    settings: {},
    onboardingComplete: false,
  };
}

export const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

export function str(v: unknown): string {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

export function optStr(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

export function limitOf(v: unknown, dflt: number): number {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : dflt;
}

export function byNewest<T extends { updated_at?: string | null; created_at: string }>(a: T, b: T): number {
  const ka = a.updated_at || a.created_at;
  const kb = b.updated_at || b.created_at;
  return ka < kb ? 1 : ka > kb ? -1 : 0;
}

export function pinOrder(a: StoredPin, b: StoredPin): number {
  if (a.object_type !== b.object_type) return a.object_type < b.object_type ? -1 : 1;
  if (a.position !== b.position) return a.position - b.position;
  return a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0;
}

/** By date, then page number, oldest first. */
export const byDay = (x: Page, y: Page) => (x.date !== y.date ? (x.date < y.date ? -1 : 1) : x.page_number - y.page_number);
/** By date, then page number, newest first. */
export const byDayNewest = (x: Page, y: Page) => byDay(y, x);

/** The store with its clock and the queries that more than one command group uses. */
export class MockDb {
  s: MockStore = emptyStore();
  readonly #now: () => Date;
  // Timestamps of records created within one millisecond must still order by creation, so the
  // mock never hands out the same time twice.
  #lastStamp = '';

  constructor(now: () => Date) {
    this.#now = now;
  }

  today(): string {
    return localDateString(this.#now());
  }

  stamp(): string {
    let t = this.#now().toISOString();
    if (t <= this.#lastStamp) t = new Date(Date.parse(this.#lastStamp) + 1).toISOString();
    this.#lastStamp = t;
    return t;
  }

  key(date: string, n: number): string {
    return `${date}-${n}`;
  }

  allPages(): Page[] {
    return [...this.s.pages.values()];
  }

  pageById(id: unknown): Page | null {
    return this.allPages().find((p) => p.id === id) ?? null;
  }

  linesOf(pageId: string): Line[] {
    return this.s.lines.get(pageId) ?? [];
  }

  /** A page row with every key, in the order the native record writes them. */
  fullPage(p: Page): Page {
    return {
      id: p.id,
      date: p.date,
      page_number: p.page_number,
      context: p.context,
      what_matters_now: p.what_matters_now,
      what_shifted: p.what_shifted,
      what_shifted_complete: p.what_shifted_complete,
      what_shifted_edited: p.what_shifted_edited,
      voice_memo_path: p.voice_memo_path,
      voice_memo_transcript: p.voice_memo_transcript,
      created_at: p.created_at,
      updated_at: p.updated_at,
      parent_id: p.parent_id,
      is_open: p.is_open,
      lineage_id: p.lineage_id ?? null,
      content_json: p.content_json ?? null,
    };
  }

  withLines(p: Page): PageWithLines {
    return { page: this.fullPage(p), lines: clone(this.linesOf(p.id)) };
  }

  withMarkers(p: Page): PageWithLines {
    return { ...this.withLines(p), session_markers: [] };
  }

  newPage(date: string, pageNumber: number): Page {
    const t = this.stamp();
    const p: Page = {
      id: uuid(),
      date,
      page_number: pageNumber,
      context: null,
      what_matters_now: null,
      what_shifted: null,
      what_shifted_complete: false,
      what_shifted_edited: false,
      voice_memo_path: null,
      voice_memo_transcript: null,
      parent_id: null,
      is_open: true,
      created_at: t,
      updated_at: t,
      content_json: null,
      lineage_id: null,
    };
    this.s.pages.set(this.key(date, pageNumber), p);
    this.s.lines.set(p.id, []);
    return p;
  }

  pagesOfDate(date: string): Page[] {
    return this.allPages()
      .filter((p) => p.date === date)
      .sort((a, b) => a.page_number - b.page_number);
  }

  nextNumber(date: string): number {
    return this.pagesOfDate(date).reduce((m, p) => Math.max(m, p.page_number), 0) + 1;
  }

  focusSummary(p: Page, previews = true): PageSummary {
    const ls = this.linesOf(p.id);
    return {
      id: p.id,
      date: p.date,
      page_number: p.page_number,
      preview_lines: previews ? ls.slice(0, 3).map((l) => l.text) : [],
      what_matters_now: p.what_matters_now,
      what_shifted_complete: p.what_shifted_complete,
      is_open: p.is_open,
      parent_id: p.parent_id,
      line_count: previews ? ls.length : 0,
      created_at: p.created_at,
    };
  }

  mention(p: Page): PageMentionItem {
    const trail = p.lineage_id ? this.s.lineages.get(p.lineage_id) : undefined;
    return {
      page_id: p.id,
      date: p.date,
      page_number: p.page_number,
      what_matters_now: p.what_matters_now,
      lineage_id: p.lineage_id ?? null,
      lineage_mode: trail ? trail.mode : null,
    };
  }

  pinOut(pin: StoredPin): SharedObject {
    const src = pin.source_page_id ? this.pageById(pin.source_page_id) : null;
    return {
      id: pin.id,
      lineage_id: pin.lineage_id,
      source_page_id: pin.source_page_id,
      source_page_lineage_id: src ? (src.lineage_id ?? null) : null,
      object_type: pin.object_type,
      title: pin.title,
      content: pin.content,
      status: pin.status,
      position: pin.position,
      auto_insert: pin.auto_insert,
      diverged: false,
      created_at: pin.created_at,
      updated_at: pin.updated_at,
    };
  }

  findPin(id: unknown): StoredPin | null {
    return this.s.pins.find((p) => p.id === id) ?? null;
  }

  /** The trail and its ancestors, nearest first; a cycle or a missing parent ends the walk. */
  trailChain(id: string | null | undefined): string[] {
    const out: string[] = [];
    let cur = id ? this.s.lineages.get(id) : undefined;
    while (cur && !out.includes(cur.id)) {
      out.push(cur.id);
      cur = cur.parent_id ? this.s.lineages.get(cur.parent_id) : undefined;
    }
    return out;
  }

  isUnder(candidate: string, ancestor: string): boolean {
    return this.trailChain(candidate).includes(ancestor);
  }

  /** Pins visible from a trail: its own, its ancestors' and the global ones, each once. */
  visiblePins(lineageId: string | null): StoredPin[] {
    const scopes = new Set<string | null>([null, ...this.trailChain(lineageId)]);
    const seen = new Set<string>();
    return this.s.pins.filter((p) => {
      if (!scopes.has(p.lineage_id) || seen.has(p.id)) return false;
      seen.add(p.id);
      return true;
    });
  }

  /**
   * After a page's document was saved: each pin found in a node's pinId takes that node as its
   * content (the first node that carries it), and the page's open pins no longer found turn
   * "orphaned".
   */
  refreshPins(page: Page): void {
    const doc = parseDoc(page.content_json);
    if (!doc) return;
    const found = new Map<string, Record<string, unknown>>();
    walk(doc, (n) => {
      const id = n.attrs?.pinId;
      if (typeof id === 'string' && id !== '' && !found.has(id)) found.set(id, n as Record<string, unknown>);
    });
    const t = this.stamp();
    for (const [id, node] of found) {
      const pin = this.findPin(id);
      if (!pin) continue;
      pin.content = JSON.stringify(node);
      const attrs = (node.attrs ?? {}) as Record<string, unknown>;
      if ('blockTitle' in attrs) {
        const title = typeof attrs.blockTitle === 'string' ? attrs.blockTitle.trim() : '';
        pin.title = title === '' ? null : title;
      }
      pin.source_page_id = page.id;
      if (pin.status === 'orphaned') pin.status = 'open';
      pin.updated_at = t;
    }
    for (const pin of this.s.pins) {
      if (pin.source_page_id === page.id && pin.status === 'open' && !found.has(pin.id)) {
        pin.status = 'orphaned';
        pin.updated_at = t;
      }
    }
  }

  deletePageRecord(p: Page): void {
    for (const [k, v] of this.s.pages) if (v.id === p.id) this.s.pages.delete(k);
    this.s.lines.delete(p.id);
    for (const [id, b] of this.s.blocks) if (b.block.page_id === p.id) this.s.blocks.delete(id);
  }

  backlinkCount(pageId: string): number {
    return this.allPages().filter((p) => p.id !== pageId && referencedIds(p.content_json, 'pageRef', 'targetId').has(pageId))
      .length;
  }

  snapshot(): MockSnapshot {
    const s = this.s;
    return clone({
      pages: [...s.pages.entries()],
      lines: [...s.lines.entries()],
      pins: s.pins,
      lineages: [...s.lineages.entries()],
      blocks: [...s.blocks.entries()],
      settings: s.settings,
      onboardingComplete: s.onboardingComplete,
    });
  }

  /** Replaces the whole store; a missing part becomes empty. */
  restore(data: unknown): void {
    const d = (data && typeof data === 'object' ? data : {}) as Partial<MockSnapshot>;
    const pairs = <V>(v: unknown): [string, V][] => (Array.isArray(v) ? clone(v as [string, V][]) : []);
    this.s = {
      pages: new Map(pairs<Page>(d.pages)),
      lines: new Map(pairs<Line[]>(d.lines)),
      pins: Array.isArray(d.pins) ? clone(d.pins) : [],
      lineages: new Map(pairs<Lineage>(d.lineages)),
      blocks: new Map(pairs<BlockWithItems>(d.blocks)),
      settings: d.settings && typeof d.settings === 'object' ? clone(d.settings) : {},
      onboardingComplete: !!d.onboardingComplete,
    };
  }
}
