// The in-browser mock backend: an in-memory imitation of the command surface that lets the whole
// interface run in a plain browser. Nothing is persisted; a reload starts empty. Where the
// imitation could differ from the native command bodies it follows the native semantics (for
// instance the pins of a trail include its ancestors' and the global pins).
import { localDateString } from '../dates/localDate';
import { documentText, parseDoc, referencedIds, sentences, walk, withoutPinMarkers } from './documentText';

export interface MockPage {
  id: string;
  date: string;
  page_number: number;
  context: string | null;
  what_matters_now: string | null;
  what_shifted: string | null;
  what_shifted_complete: boolean;
  what_shifted_edited: boolean;
  voice_memo_path: string | null;
  voice_memo_transcript: string | null;
  parent_id: string | null;
  is_open: boolean;
  created_at: string;
  updated_at: string;
  content_json?: string | null;
  lineage_id?: string | null;
}

export interface MockLine {
  id: string;
  page_id: string;
  position: number;
  text: string;
  state: string;
  margin_mark: boolean;
  is_commitment: boolean;
  commitment_confirmed: boolean;
  commitment_closed: boolean;
  commitment_context: string | null;
  pause_duration_ms: number | null;
  created_at: string;
}

export interface MockPin {
  id: string;
  lineage_id: string | null;
  source_page_id: string | null;
  object_type: string;
  title: string | null;
  content: string;
  auto_insert: number;
  status: string;
  position: number;
  created_at: string;
  updated_at: string;
}

export interface MockTrail {
  id: string;
  name: string;
  created_at: string;
  mode: string;
  parent_id: string | null;
}

export interface MockBlock {
  block: {
    id: string;
    page_id: string;
    block_type: string;
    name: string | null;
    position: number;
    is_shared: boolean;
    created_at: string;
  };
  items: { id: string; block_id: string; text: string; state: string; position: number; created_at: string }[];
}

export interface MockStore {
  pages: Map<string, MockPage>;
  lines: Map<string, MockLine[]>;
  pins: MockPin[];
  lineages: Map<string, MockTrail>;
  blocks: Map<string, MockBlock>;
  settings: Record<string, string>;
  onboardingComplete: boolean;
}

export interface MockSnapshot {
  pages: [string, MockPage][];
  lines: [string, MockLine[]][];
  pins: MockPin[];
  lineages: [string, MockTrail][];
  blocks: [string, MockBlock][];
  settings: Record<string, string>;
  onboardingComplete: boolean;
}

export type MockInvoke = ((cmd: string, args?: Record<string, unknown>) => Promise<unknown>) & {
  __demoSnapshot: () => MockSnapshot;
};

const NO_ROWS = 'Query returned no rows';

function uuid(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function emptyStore(): MockStore {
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

const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)));

function str(v: unknown): string {
  return typeof v === 'string' ? v : v == null ? '' : String(v);
}

function optStr(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}

function limitOf(v: unknown, dflt: number): number {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : dflt;
}

function byNewest<T extends { updated_at?: string | null; created_at: string }>(a: T, b: T): number {
  const ka = a.updated_at || a.created_at;
  const kb = b.updated_at || b.created_at;
  return ka < kb ? 1 : ka > kb ? -1 : 0;
}

function pinOrder(a: MockPin, b: MockPin): number {
  if (a.object_type !== b.object_type) return a.object_type < b.object_type ? -1 : 1;
  if (a.position !== b.position) return a.position - b.position;
  return a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : 0;
}

/**
 * Creates one mock backend with its own empty store. `now` gives the current time (tests pass a
 * fixed clock).
 */
export function createMockBackend(now: () => Date = () => new Date()): MockInvoke {
  let s = emptyStore();
  const iso = () => now().toISOString();
  const today = () => localDateString(now());

  // Timestamps of records created within one millisecond must still order by creation, so the
  // mock never hands out the same time twice.
  let lastStamp = '';
  const stamp = (): string => {
    let t = iso();
    if (t <= lastStamp) t = new Date(Date.parse(lastStamp) + 1).toISOString();
    lastStamp = t;
    return t;
  };

  const key = (date: string, n: number) => `${date}-${n}`;
  const allPages = () => [...s.pages.values()];
  const pageById = (id: unknown) => allPages().find((p) => p.id === id) ?? null;
  const linesOf = (pageId: string) => s.lines.get(pageId) ?? [];

  function fullPage(p: MockPage) {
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

  const withLines = (p: MockPage) => ({ page: fullPage(p), lines: clone(linesOf(p.id)) });
  const withMarkers = (p: MockPage) => ({ ...withLines(p), session_markers: [] });

  function newPage(date: string, pageNumber: number): MockPage {
    const t = stamp();
    const p: MockPage = {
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
    s.pages.set(key(date, pageNumber), p);
    s.lines.set(p.id, []);
    return p;
  }

  const pagesOfDate = (date: string) =>
    allPages()
      .filter((p) => p.date === date)
      .sort((a, b) => a.page_number - b.page_number);

  const nextNumber = (date: string) => pagesOfDate(date).reduce((m, p) => Math.max(m, p.page_number), 0) + 1;

  function focusSummary(p: MockPage, previews = true) {
    const ls = linesOf(p.id);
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

  function mention(p: MockPage) {
    const trail = p.lineage_id ? s.lineages.get(p.lineage_id) : undefined;
    return {
      page_id: p.id,
      date: p.date,
      page_number: p.page_number,
      what_matters_now: p.what_matters_now,
      lineage_id: p.lineage_id ?? null,
      lineage_mode: trail ? trail.mode : null,
    };
  }

  function pinOut(pin: MockPin) {
    const src = pin.source_page_id ? pageById(pin.source_page_id) : null;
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

  /** The trail and its ancestors, nearest first; a cycle or a missing parent ends the walk. */
  function trailChain(id: string | null | undefined): string[] {
    const out: string[] = [];
    let cur = id ? s.lineages.get(id) : undefined;
    while (cur && !out.includes(cur.id)) {
      out.push(cur.id);
      cur = cur.parent_id ? s.lineages.get(cur.parent_id) : undefined;
    }
    return out;
  }

  const isUnder = (candidate: string, ancestor: string) => trailChain(candidate).includes(ancestor);

  /** Pins visible from a trail: its own, its ancestors' and the global ones, each once. */
  function visiblePins(lineageId: string | null): MockPin[] {
    const scopes = new Set<string | null>([null, ...trailChain(lineageId)]);
    const seen = new Set<string>();
    return s.pins.filter((p) => {
      if (!scopes.has(p.lineage_id) || seen.has(p.id)) return false;
      seen.add(p.id);
      return true;
    });
  }

  const findPin = (id: unknown) => s.pins.find((p) => p.id === id) ?? null;

  function refreshPins(page: MockPage): void {
    const doc = parseDoc(page.content_json);
    if (!doc) return;
    const found = new Map<string, Record<string, unknown>>();
    walk(doc, (n) => {
      const id = n.attrs?.pinId;
      if (typeof id === 'string' && id !== '' && !found.has(id)) found.set(id, n as Record<string, unknown>);
    });
    const t = stamp();
    for (const [id, node] of found) {
      const pin = findPin(id);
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
    for (const pin of s.pins) {
      if (pin.source_page_id === page.id && pin.status === 'open' && !found.has(pin.id)) {
        pin.status = 'orphaned';
        pin.updated_at = t;
      }
    }
  }

  function deletePageRecord(p: MockPage): void {
    for (const [k, v] of s.pages) if (v.id === p.id) s.pages.delete(k);
    s.lines.delete(p.id);
    for (const [id, b] of s.blocks) if (b.block.page_id === p.id) s.blocks.delete(id);
  }

  function backlinkCount(pageId: string): number {
    return allPages().filter((p) => p.id !== pageId && referencedIds(p.content_json, 'pageRef', 'targetId').has(pageId))
      .length;
  }

  function snapshot(): MockSnapshot {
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

  function restore(data: unknown): void {
    const d = (data && typeof data === 'object' ? data : {}) as Partial<MockSnapshot>;
    const pairs = <V>(v: unknown): [string, V][] => (Array.isArray(v) ? clone(v as [string, V][]) : []);
    s = {
      pages: new Map(pairs<MockPage>(d.pages)),
      lines: new Map(pairs<MockLine[]>(d.lines)),
      pins: Array.isArray(d.pins) ? clone(d.pins) : [],
      lineages: new Map(pairs<MockTrail>(d.lineages)),
      blocks: new Map(pairs<MockBlock>(d.blocks)),
      settings: d.settings && typeof d.settings === 'object' ? clone(d.settings) : {},
      onboardingComplete: !!d.onboardingComplete,
    };
  }

  function newLine(pageId: string, position: number, text: string, state: string, pause: number | null): MockLine {
    return {
      id: uuid(),
      page_id: pageId,
      position,
      text,
      state,
      margin_mark: false,
      is_commitment: false,
      commitment_confirmed: false,
      commitment_closed: false,
      commitment_context: null,
      pause_duration_ms: pause,
      created_at: stamp(),
    };
  }

  const lineOwner = (lineId: unknown): [MockLine[], number] | null => {
    for (const ls of s.lines.values()) {
      const i = ls.findIndex((l) => l.id === lineId);
      if (i >= 0) return [ls, i];
    }
    return null;
  };

  const renumber = (ls: MockLine[]) => ls.forEach((l, i) => (l.position = i + 1));

  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    local_today: () => today(),

    get_or_create_today: () => {
      const existing = pagesOfDate(today());
      const p = existing.length ? existing[existing.length - 1] : newPage(today(), 1);
      return withLines(p);
    },
    get_page: (a) => {
      if (typeof a.pageId === 'string') {
        const p = pageById(a.pageId);
        return p ? withLines(p) : null;
      }
      if (typeof a.date !== 'string') throw 'get_page: date required when page_id is null';
      if (typeof a.pageNumber !== 'number') throw 'get_page: page_number required when page_id is null';
      const p = s.pages.get(key(a.date, a.pageNumber));
      return p ? withLines(p) : null;
    },
    create_new_page: (a) => {
      const date = str(a.date);
      return { page: fullPage(newPage(date, nextNumber(date))), lines: [] };
    },
    clone_page_for_new_day: (a) => {
      const src = pageById(a.sourcePageId);
      if (!src) throw NO_ROWS;
      const date = str(a.targetDate);
      const p = newPage(date, nextNumber(date));
      p.lineage_id = src.lineage_id ?? null;
      p.content_json = withoutPinMarkers(src.content_json);
      p.what_matters_now = src.what_matters_now;
      return withMarkers(p);
    },
    get_page_count_for_date: (a) => pagesOfDate(str(a.date)).length,
    get_focuses_for_date: (a) => pagesOfDate(str(a.date)).map((p) => focusSummary(p)),
    get_open_focuses: () =>
      allPages()
        .filter((p) => p.is_open)
        .sort(byNewest)
        .map((p) => focusSummary(p)),
    get_adjacent_page: (a) => {
      const order = allPages().sort((x, y) =>
        x.date !== y.date ? (x.date < y.date ? -1 : 1) : x.page_number - y.page_number,
      );
      const i = order.findIndex((p) => p.id === a.pageId);
      if (i < 0) return null;
      const j = a.direction === 'next' ? i + 1 : i - 1;
      return j >= 0 && j < order.length ? withMarkers(order[j]) : null;
    },
    update_what_matters_now: (a) => {
      const p = pageById(a.pageId);
      if (p) {
        p.what_matters_now = str(a.text);
        p.updated_at = stamp();
      }
      return null;
    },
    update_what_shifted: (a) => {
      const p = pageById(a.pageId);
      if (p) {
        const text = optStr(a.text);
        if (text == null || text.trim() === '') {
          p.what_shifted = null;
          p.what_shifted_complete = false;
        } else {
          p.what_shifted = text;
          p.what_shifted_complete = true;
        }
        p.updated_at = stamp();
      }
      return null;
    },
    delete_focus: (a) => {
      const p = pageById(a.pageId);
      if (!p) return null;
      deletePageRecord(p);
      const t = stamp();
      for (const pin of s.pins) {
        if (pin.source_page_id === p.id && pin.status === 'open') {
          pin.status = 'orphaned';
          pin.updated_at = t;
        }
      }
      return null;
    },

    save_line: (a) => {
      const pageId = str(a.pageId);
      const input = (a.input ?? {}) as Record<string, unknown>;
      const ls = s.lines.get(pageId) ?? [];
      s.lines.set(pageId, ls);
      const pause = typeof input.pause_duration_ms === 'number' ? input.pause_duration_ms : null;
      const line = newLine(pageId, ls.length + 1, str(input.text), str(input.state), pause);
      ls.push(line);
      const p = pageById(pageId);
      if (p) p.updated_at = stamp();
      return clone(line);
    },
    insert_line_at: (a) => {
      const pageId = str(a.pageId);
      const ls = s.lines.get(pageId) ?? [];
      s.lines.set(pageId, ls);
      const pos = Math.max(1, Math.min(Number(a.position) || 1, ls.length + 1));
      const line = newLine(pageId, pos, str(a.text), 'settled', null);
      ls.splice(pos - 1, 0, line);
      renumber(ls);
      return clone(line);
    },
    delete_line: (a) => {
      const found = lineOwner(a.lineId);
      if (found) {
        found[0].splice(found[1], 1);
        renumber(found[0]);
      }
      return null;
    },
    update_line_text: (a) => {
      const found = lineOwner(a.lineId);
      if (found) found[0][found[1]].text = str(a.text);
      return null;
    },
    reorder_lines: (a) => {
      const ls = s.lines.get(str(a.pageId)) ?? [];
      const ids = Array.isArray(a.lineIds) ? a.lineIds : [];
      ids.forEach((id, i) => {
        const l = ls.find((x) => x.id === id);
        if (l) l.position = i + 1;
      });
      ls.sort((x, y) => x.position - y.position);
      return null;
    },
    strike_line: () => null,
    check_and_add_session_marker: () => null,

    create_block: (a) => {
      const b: MockBlock = {
        block: {
          id: uuid(),
          page_id: str(a.pageId),
          block_type: str(a.blockType),
          name: optStr(a.name) || null,
          position: 1,
          is_shared: false,
          created_at: stamp(),
        },
        items: [],
      };
      s.blocks.set(b.block.id, b);
      return clone(b);
    },
    add_block_item: (a) => {
      const b = s.blocks.get(str(a.blockId));
      if (!b) return null;
      const item = {
        id: uuid(),
        block_id: b.block.id,
        text: str(a.text),
        state: 'open',
        position: b.items.reduce((m, i) => Math.max(m, i.position), 0) + 1,
        created_at: stamp(),
      };
      b.items.push(item);
      return clone(item);
    },
    update_block_item_state: (a) => {
      for (const b of s.blocks.values()) for (const i of b.items) if (i.id === a.itemId) i.state = str(a.state);
      return null;
    },
    update_block_item_text: (a) => {
      for (const b of s.blocks.values()) for (const i of b.items) if (i.id === a.itemId) i.text = str(a.text);
      return null;
    },
    get_blocks_for_page: (a) =>
      clone([...s.blocks.values()].filter((b) => b.block.page_id === a.pageId)),
    promote_block_to_shared: (a) => {
      const b = s.blocks.get(str(a.blockId));
      if (b) b.block.is_shared = true;
      return null;
    },
    get_inherited_shared_blocks: (a) => {
      const out: MockBlock[] = [];
      const seen = new Set<string>();
      let cur = pageById(a.pageId);
      let parent = cur?.parent_id ? pageById(cur.parent_id) : null;
      while (parent && !seen.has(parent.id)) {
        seen.add(parent.id);
        const pid = parent.id;
        out.push(...[...s.blocks.values()].filter((b) => b.block.page_id === pid && b.block.is_shared));
        cur = parent;
        parent = cur.parent_id ? pageById(cur.parent_id) : null;
      }
      return clone(out);
    },

    save_page_content: (a) => {
      const p = pageById(a.pageId);
      if (!p) throw NO_ROWS;
      p.content_json = str(a.contentJson);
      p.updated_at = stamp();
      refreshPins(p);
      return null;
    },
    save_page_content_with_pin_refresh: (a) => {
      const p = pageById(a.pageId);
      if (!p) throw NO_ROWS;
      p.content_json = str(a.contentJson);
      p.updated_at = stamp();
      refreshPins(p);
      return null;
    },
    save_trail_content: (a) => {
      const p = pageById(a.pageId);
      if (!p) throw NO_ROWS;
      p.content_json = str(a.contentJson);
      p.updated_at = stamp();
      refreshPins(p);
      return null;
    },
    load_page_content_for_modal: (a) => {
      const p = pageById(a.pageId);
      if (!p) throw NO_ROWS;
      return p.content_json ?? '';
    },

    get_pins: (a) =>
      visiblePins(optStr(a.lineageId))
        .sort(pinOrder)
        .map(pinOut),
    create_pin: (a) => {
      const t = stamp();
      const title = optStr(a.title);
      const pin: MockPin = {
        id: uuid(),
        lineage_id: optStr(a.lineageId),
        source_page_id: optStr(a.sourcePageId),
        object_type: str(a.objectType),
        title: title && title !== '' ? title : null,
        content: str(a.content),
        auto_insert: 0,
        status: 'open',
        position: s.pins.length + 1,
        created_at: optStr(a.createdAt) ?? t,
        updated_at: optStr(a.updatedAt) ?? t,
      };
      s.pins.push(pin);
      return pinOut(pin);
    },
    get_carry_forward_pins: (a) =>
      s.pins
        .filter((p) => p.lineage_id === a.lineageId && p.auto_insert && p.status !== 'orphaned')
        .sort(pinOrder)
        .map(pinOut),
    update_pin_status: (a) => {
      const pin = findPin(a.id);
      if (pin) {
        pin.status = str(a.status);
        pin.updated_at = stamp();
      }
      return null;
    },
    update_pin_content: (a) => {
      const pin = findPin(a.id);
      if (pin) {
        pin.content = str(a.content);
        const title = optStr(a.title);
        pin.title = title && title !== '' ? title : null;
        pin.updated_at = stamp();
      }
      return null;
    },
    update_pin_auto_insert: (a) => {
      const pin = findPin(a.id);
      if (pin) {
        pin.auto_insert = a.autoInsert ? 1 : 0;
        pin.updated_at = stamp();
      }
      return null;
    },
    update_pin_scope: (a) => {
      const pin = findPin(a.id);
      if (pin) {
        pin.lineage_id = optStr(a.lineageId);
        pin.updated_at = stamp();
      }
      return null;
    },
    delete_pin: (a) => {
      s.pins = s.pins.filter((p) => p.id !== a.id);
      return null;
    },
    reorder_pins: (a) => {
      const ids = Array.isArray(a.ids) ? a.ids : [];
      const t = stamp();
      ids.forEach((id, i) => {
        const pin = findPin(id);
        if (pin) {
          pin.position = i + 1;
          pin.updated_at = t;
        }
      });
      return null;
    },
    get_pin_for_reference: (a) => {
      const pin = findPin(a.pinId);
      if (!pin) return null;
      return {
        id: pin.id,
        title: pin.title,
        content: pin.content,
        updated_at: pin.updated_at,
        scope_label: pin.lineage_id ? 'trail' : 'global',
        lineage_id: pin.lineage_id,
      };
    },
    search_pins_for_mention: (a) => {
      const q = str(a.query).trim().toLowerCase();
      const scope = optStr(a.lineageId);
      const pool = scope ? visiblePins(scope) : s.pins;
      return pool
        .filter((p) => p.status !== 'orphaned')
        .filter((p) => q === '' || `${p.title ?? ''}\n${p.content}`.toLowerCase().includes(q))
        .sort(byNewest)
        .slice(0, limitOf(a.limit, 50))
        .map((p) => ({
          id: p.id,
          title: p.title,
          content: p.content,
          updated_at: p.updated_at,
          scope_label: p.lineage_id ? 'trail' : 'global',
          lineage_id: p.lineage_id,
        }));
    },
    resolve_pin_divergence: () => null,

    get_backlinks_for_pin: (a) =>
      allPages()
        .filter((p) => referencedIds(p.content_json, 'pinRef', 'pinId').has(str(a.pinId)))
        .sort(byNewest)
        .map(mention),
    get_backlinks_for_page: (a) =>
      allPages()
        .filter((p) => p.id !== a.targetPageId)
        .filter((p) => referencedIds(p.content_json, 'pageRef', 'targetId').has(str(a.targetPageId)))
        .sort(byNewest)
        .map(mention),
    get_page_for_mention: (a) => {
      const p = pageById(a.pageId);
      return p ? mention(p) : null;
    },
    search_pages_for_mention: (a) => {
      const q = str(a.query).trim().toLowerCase();
      return allPages()
        .filter((p) => {
          if (q === '') return true;
          const trail = p.lineage_id ? s.lineages.get(p.lineage_id)?.name ?? '' : '';
          return (p.what_matters_now ?? '').toLowerCase().includes(q) || trail.toLowerCase().includes(q);
        })
        .sort(byNewest)
        .slice(0, limitOf(a.limit, 50))
        .map(mention);
    },

    get_lineages: () => {
      const latest = new Map<string, string>();
      for (const p of allPages()) {
        if (!p.lineage_id) continue;
        const prev = latest.get(p.lineage_id);
        if (!prev || p.updated_at > prev) latest.set(p.lineage_id, p.updated_at);
      }
      return clone(
        [...s.lineages.values()].sort((x, y) => {
          const ax = latest.get(x.id) ?? '';
          const ay = latest.get(y.id) ?? '';
          if (ax !== ay) return ax < ay ? 1 : -1;
          return x.created_at < y.created_at ? 1 : x.created_at > y.created_at ? -1 : 0;
        }),
      );
    },
    create_lineage: (a) => {
      const t: MockTrail = {
        id: uuid(),
        name: str(a.name),
        created_at: stamp(),
        mode: optStr(a.mode) || 'discrete',
        parent_id: optStr(a.parentId),
      };
      s.lineages.set(t.id, t);
      return clone(t);
    },
    rename_lineage: (a) => {
      const name = str(a.newName).trim();
      if (name === '') throw 'lineage_name_empty';
      const t = s.lineages.get(str(a.lineageId));
      if (!t) throw 'lineage_not_found';
      if ([...s.lineages.values()].some((o) => o.id !== t.id && o.name === name)) throw 'lineage_name_taken';
      t.name = name;
      return clone(t);
    },
    set_lineage_parent: (a) => {
      const t = s.lineages.get(str(a.lineageId));
      if (!t) throw 'lineage_not_found';
      const parent = optStr(a.newParentId);
      if (parent != null) {
        if (parent === t.id) throw 'cannot_self_parent';
        if (!s.lineages.has(parent)) throw 'parent_not_found';
        if (isUnder(parent, t.id)) throw 'cannot_move_under_descendant';
      }
      t.parent_id = parent;
      return clone(t);
    },
    fold_lineage: (a) => {
      const sourceId = str(a.sourceId);
      const targetId = str(a.targetId);
      if (sourceId === targetId) throw 'cannot_fold_into_self';
      const src = s.lineages.get(sourceId);
      if (!src) throw 'lineage_not_found';
      const dst = s.lineages.get(targetId);
      if (!dst) throw 'target_not_found';
      if (isUnder(targetId, sourceId)) throw 'cannot_fold_into_descendant';
      if (dst.mode === 'continuous') {
        throw src.mode === 'continuous'
          ? 'cannot_fold_continuous_into_continuous'
          : 'cannot_fold_discrete_into_continuous';
      }
      let pages_moved = 0;
      let pins_moved = 0;
      for (const p of allPages())
        if (p.lineage_id === sourceId) {
          p.lineage_id = targetId;
          pages_moved++;
        }
      for (const pin of s.pins)
        if (pin.lineage_id === sourceId) {
          pin.lineage_id = targetId;
          pins_moved++;
        }
      for (const t of s.lineages.values()) if (t.parent_id === sourceId) t.parent_id = src.parent_id;
      s.lineages.delete(sourceId);
      return { pages_moved, pins_moved };
    },
    delete_lineage: (a) => {
      const id = str(a.lineageId);
      const t = s.lineages.get(id);
      if (!t) return null;
      const target = optStr(a.targetLineageId);
      const ts = stamp();
      for (const p of allPages())
        if (p.lineage_id === id) {
          p.lineage_id = target;
          p.updated_at = ts;
        }
      for (const c of s.lineages.values()) if (c.parent_id === id) c.parent_id = t.parent_id;
      for (const pin of s.pins) if (pin.lineage_id === id) pin.lineage_id = target ?? t.parent_id;
      s.lineages.delete(id);
      return null;
    },
    set_focus_lineage: (a) => {
      const p = pageById(a.pageId);
      const lineage = optStr(a.lineageId);
      if (p) {
        p.lineage_id = lineage;
        p.updated_at = stamp();
        for (const pin of s.pins) if (pin.source_page_id === p.id) pin.lineage_id = lineage;
      }
      return null;
    },
    get_trail_pages: (a) =>
      allPages()
        .filter((p) => p.lineage_id === a.lineageId)
        .sort((x, y) => (x.date !== y.date ? (x.date < y.date ? -1 : 1) : x.page_number - y.page_number))
        .map(withMarkers),
    get_canonical_trail_page: (a) => {
      const first = allPages()
        .filter((p) => p.lineage_id === a.lineageId)
        .sort((x, y) => (x.created_at < y.created_at ? -1 : x.created_at > y.created_at ? 1 : 0))[0];
      return first ? withMarkers(first) : null;
    },
    get_lineage_path: (a) =>
      allPages()
        .filter((p) => p.lineage_id === a.lineageId)
        .sort((x, y) => (x.created_at < y.created_at ? -1 : 1))
        .map((p) => focusSummary(p, false)),
    get_focus_picker_list: () =>
      allPages()
        .filter((p) => (p.what_matters_now ?? '') !== '')
        .sort(byNewest)
        .slice(0, 100)
        .map((p) => focusSummary(p, false)),
    set_focus_parent: (a) => {
      const p = pageById(a.pageId);
      if (p) p.parent_id = optStr(a.parentId);
      return null;
    },
    get_focus_lineage: (a) => {
      const out = [];
      const seen = new Set<string>();
      let p = pageById(a.pageId);
      while (p && !seen.has(p.id)) {
        seen.add(p.id);
        out.push(focusSummary(p));
        p = p.parent_id ? pageById(p.parent_id) : null;
      }
      return out;
    },
    get_trail_page_counts: () => {
      const counts = new Map<string, number>();
      for (const p of allPages()) if (p.lineage_id) counts.set(p.lineage_id, (counts.get(p.lineage_id) ?? 0) + 1);
      return [...counts.entries()];
    },
    get_trail_pin_counts: () => {
      const counts = new Map<string | null, number>();
      for (const pin of s.pins) counts.set(pin.lineage_id, (counts.get(pin.lineage_id) ?? 0) + 1);
      return [...counts.entries()];
    },
    append_page_to_canonical: () => null,

    get_thread: (a) => {
      const byUpdated = a.orderBy === 'updated_at';
      const sorted = allPages().sort((x, y) =>
        byUpdated
          ? byNewest(x, y)
          : x.date !== y.date
            ? x.date < y.date
              ? 1
              : -1
            : y.page_number - x.page_number,
      );
      const offset = Math.max(0, Number(a.offset) || 0);
      const limit = limitOf(a.limit, 20);
      return sorted.slice(offset, offset + limit).map((p) => ({
        ...focusSummary(p),
        what_shifted: p.what_shifted,
        lineage_id: p.lineage_id ?? null,
        content_json: p.content_json ?? null,
        updated_at: p.updated_at,
        pin_count: s.pins.filter((pin) => pin.source_page_id === p.id && pin.status !== 'closed').length,
        backlink_count: backlinkCount(p.id),
      }));
    },
    get_ground_data: () => {
      const pages = allPages();
      const dates = [...new Set(pages.map((p) => p.date))].sort();
      const shifts = pages
        .filter((p) => p.what_shifted)
        .sort((x, y) => (x.date !== y.date ? (x.date < y.date ? 1 : -1) : y.page_number - x.page_number))
        .slice(0, 5)
        .map((p) => ({ date: p.date, text: p.what_shifted as string, what_matters_now: p.what_matters_now }));
      return {
        first_write_date: dates[0] ?? null,
        total_pages: pages.length,
        writing_dates: dates,
        recent_shifts: shifts,
      };
    },
    search_pages: (a) => {
      const q = str(a.query).toLowerCase();
      return allPages()
        .filter((p) => {
          const hay = [
            ...linesOf(p.id).map((l) => l.text),
            documentText(p.content_json),
            p.what_matters_now ?? '',
            p.what_shifted ?? '',
          ]
            .join('\n')
            .toLowerCase();
          return hay.includes(q);
        })
        .sort((x, y) => (x.date !== y.date ? (x.date < y.date ? 1 : -1) : y.page_number - x.page_number))
        .map((p) => {
          const summary = focusSummary(p);
          if (linesOf(p.id).length === 0) summary.preview_lines = sentences(documentText(p.content_json)).slice(0, 3);
          return summary;
        });
    },

    get_setting: (a) => {
      const v = s.settings[str(a.key)];
      return v == null || v === '' ? null : v;
    },
    set_setting: (a) => {
      s.settings[str(a.key)] = str(a.value);
      return null;
    },
    check_onboarding_complete: () => s.onboardingComplete,
    mark_onboarding_complete: () => {
      s.onboardingComplete = true;
      return null;
    },
    delete_all_data: () => {
      // The native command empties every content table, settings included.
      const fresh = emptyStore();
      s = fresh;
      return null;
    },
    cleanup_orphan_pages: () => 0,
    cleanup_empty_day_markers: () => 0,

    check_encryption_status: () => false,
    setup_encryption: () => null,
    change_passphrase: () => null,
    remove_encryption: () => null,
    unlock: () => null,
    lock: () => null,
    startup_failure: () => null,
    get_lock_timeout: () => {
      const n = Number.parseInt(s.settings.lock_timeout_minutes ?? '', 10);
      return Number.isFinite(n) ? n : null;
    },
    set_lock_timeout: (a) => {
      s.settings.lock_timeout_minutes = String(Math.trunc(Number(a.minutes) || 0));
      return null;
    },
    export_pages_gui: () => null,
    backup_database_gui: () => null,

    take_desktop_actions: () => [],
    get_global_shortcut: () => ({ value: s.settings.global_shortcut || 'super+shift+w', reason: null }),
    set_global_shortcut: (a) => {
      s.settings.global_shortcut = str(a.accel).toLowerCase();
      return { value: s.settings.global_shortcut, reason: null };
    },
    get_start_at_login: () => false,
    set_start_at_login: () => false,
    set_close_to_tray: (a) => {
      s.settings.close_to_tray = a.enabled ? 'true' : 'false';
      return null;
    },

    sync_status: () => ({
      relay_url: null,
      user_id: null,
      device_id: null,
      enabled: false,
      configured: false,
      last_seen_user_seq: 0,
      last_sync_at_ms: null,
      last_error: null,
      keys_at_rest_unprotected: false,
      revoked: false,
    }),
    sync_flush_now: () => null,
    attachment_list: () => [],
    sync_list_devices: () => [],
    sync_error_history: () => [],
    attachment_local_bytes: () => 0,

    __demo_export: () => snapshot(),
    __demo_import: (a) => {
      restore(a.data);
      return null;
    },
  };

  // Attachment, sync and pairing commands and the rest of the data commands the mock does not
  // imitate answer null.
  const NULL_ANSWERS = [
    'attachment_add',
    'attachment_add_bytes',
    'attachment_gc',
    'attachment_local_src',
    'attachment_open',
    'attachment_set_sync',
    'save_image_bytes',
    'save_image_file',
    'op_log_stats',
    'save_quellane_session',
    'get_quellane_sessions_for_date',
    'export_trail_folder_list_data',
    'export_trail_folder_prepare',
    'export_trail_folder_write',
    'export_trail_folder_copy_image',
    'export_trail_zip_share',
    'sync_generate_phrase',
    'sync_reveal_phrase',
    'sync_setup',
    'sync_enroll',
    'sync_self_enroll',
    'sync_init',
    'sync_recover',
    'sync_set_enabled',
    'sync_pause',
    'sync_resume',
    'sync_set_relay_url',
    'sync_force_reupload',
    'sync_replay_failed',
    'sync_force_pull',
    'sync_revoke_device',
    'sync_reset',
    'sync_delete_account',
    'sync_quota',
    'sync_set_account_email',
    'sync_account_email_status',
    'sync_relay_health',
    'sync_switch_relay',
    'pair_existing_start',
    'pair_existing_fetch_sas',
    'pair_existing_confirm',
    'pair_new_join',
    'pair_new_complete',
  ];
  for (const name of NULL_ANSWERS) handlers[name] ??= () => null;

  const invoke = (async (cmd: string, args: Record<string, unknown> = {}) => {
    const h = handlers[cmd];
    if (!h) {
      console.warn('Unknown command:', cmd);
      return null;
    }
    // Answers are copies: a caller that changes a record must not change the store.
    return clone(h(args ?? {}));
  }) as MockInvoke;
  invoke.__demoSnapshot = snapshot;
  return invoke;
}
