// Block ids. A stored document that never had ids gets derived ones (the same on every device
// and in every export, since they depend only on the page id and the block's place); blocks
// created or duplicated while editing get random ones.

import type { DocNode } from './types';

/** Types whose nodes carry a `blockId`. */
export const ID_BEARING = new Set([
  'paragraph',
  'heading',
  'list',
  'blockquote',
  'qaBlock',
  'table',
  'codeBlock',
  'recipeBlock',
  'decisionBlock',
  'chart',
  'attachment',
]);

// The two running halves of cyrb53, carried from one step of the hash to the next without an
// allocation (each step runs to its end before another begins).
let h1 = 0;
let h2 = 0;

function start(seed: number): void {
  h1 = 0xdeadbeef ^ seed;
  h2 = 0x41c6ce57 ^ seed;
}

/** Runs the hash on over the UTF-16 code units of `text`. */
function mixIn(text: string): void {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x9e3779b1);
    h2 = Math.imul(h2 ^ c, 0x5f356495);
  }
}

/** The 53-bit value of the hash run so far. */
function finish(): number {
  let a = Math.imul(h1 ^ (h1 >>> 16), 0x85ebca6b);
  a ^= Math.imul(h2 ^ (h2 >>> 13), 0xc2b2ae35);
  let b = Math.imul(h2 ^ (h2 >>> 16), 0x85ebca6b);
  b ^= Math.imul(a ^ (a >>> 13), 0xc2b2ae35);
  return (b & 0x1fffff) * 4294967296 + (a >>> 0);
}

/** 53-bit cyrb53 over the UTF-16 code units of `text`. */
export function cyrb53(text: string, seed = 0): number {
  start(seed);
  mixIn(text);
  return finish();
}

export type IdMaker = (path: number[], n: number) => string;

/**
 * A whole number below 2^53 in base 36, as `toString(36)` writes it. A number that large takes
 * the engines' slow path of one that may have a fraction, so it is written as two numbers below
 * 2^32 instead: the quotient and the remainder by 36^6 (six digits, zero-padded), each exact.
 */
function base36(v: number): string {
  const hi = Math.floor(v / BASE36_LOW);
  const low = (v - hi * BASE36_LOW).toString(36);
  return hi === 0 ? low : hi.toString(36) + '000000'.slice(low.length) + low;
}
const BASE36_LOW = 36 ** 6;

export function derivedBlockId(pageId: string, path: number[], n: number): string {
  const text = `${pageId}:${path.join('.')}${n > 0 ? `#${n}` : ''}`;
  return 'd' + base36(cyrb53(text));
}

/**
 * `derivedBlockId` for the blocks of one page: the hash runs over the page id's part of the text
 * once, and each block's id continues from there with its path (the same hash, the same ids).
 */
export function derivedBlockIds(pageId: string): IdMaker {
  start(0);
  mixIn(`${pageId}:`);
  const p1 = h1;
  const p2 = h2;
  return (path, n) => {
    h1 = p1;
    h2 = p2;
    mixIn(n > 0 ? `${path.join('.')}#${n}` : path.join('.'));
    return 'd' + base36(finish());
  };
}

const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

// Random bytes are drawn from the system in blocks: a paste of thousands of blocks asks for one id
// each, and one draw per id costs more than the id itself.
const pool = new Uint8Array(4096);
let poolAt = pool.length;

function randomByte(): number {
  if (poolAt === pool.length) {
    crypto.getRandomValues(pool);
    poolAt = 0;
  }
  return pool[poolAt++];
}

/** 12 characters, each of the 36 equally likely (bytes of 252 and above are skipped). */
export function randomBlockId(): string {
  let id = '';
  while (id.length < 12) {
    const b = randomByte();
    if (b < 252) id += ALPHABET[b % 36];
  }
  return id;
}

export interface IdHolder {
  path: number[];
  pos: number;
  id: string | null;
  empty: boolean;
}

export interface IdAssignment {
  path: number[];
  pos: number;
  id: string;
}

/**
 * Picks the nodes that need a new id: those without one and every holder of a duplicated id but
 * its keeper (the node at `prefer(id)` unless that one is empty, else the first non-empty
 * holder; without a preference the first holder). New ids never collide with any id in use.
 */
export function planBlockIds(
  holders: IdHolder[],
  make: IdMaker,
  prefer: (id: string) => number | null | undefined = () => null,
): IdAssignment[] {
  // the first holder of each id, and every holder of the ids held more than once (a page has
  // thousands of ids and seldom a repeat: no list per id)
  const first = new Map<string, IdHolder>();
  const shared = new Map<string, IdHolder[]>();
  for (const h of holders) {
    if (!h.id) continue;
    const f = first.get(h.id);
    if (f === undefined) first.set(h.id, h);
    else {
      const list = shared.get(h.id);
      if (list) list.push(h);
      else shared.set(h.id, [f, h]);
    }
  }
  const keeperOf = new Map<string, IdHolder>();
  for (const [id, list] of shared) {
    const at = prefer(id);
    let keeper: IdHolder | undefined;
    if (at !== null && at !== undefined) {
      keeper = list.find((h) => h.pos === at);
      if (keeper?.empty) keeper = list.find((h) => !h.empty) ?? keeper;
    }
    keeperOf.set(id, keeper ?? list[0]);
  }
  const used = new Set(first.keys());
  const out: IdAssignment[] = [];
  for (const h of holders) {
    if (h.id && (keeperOf.get(h.id) ?? first.get(h.id)) === h) continue;
    let n = 0;
    let id = make(h.path, n);
    while (used.has(id)) id = make(h.path, ++n);
    used.add(id);
    out.push({ path: h.path, pos: h.pos, id });
  }
  return out;
}

/** Holders of a JSON document: every `content` array is entered, inline attachments included. */
export function jsonIdHolders(doc: DocNode): IdHolder[] {
  const out: IdHolder[] = [];
  const visit = (n: DocNode, path: number[]) => {
    if (n.type && ID_BEARING.has(n.type)) {
      const id = n.attrs?.blockId;
      out.push({
        path,
        pos: -1,
        id: typeof id === 'string' && id !== '' ? id : null,
        empty: !Array.isArray(n.content) || n.content.length === 0,
      });
    }
    if (Array.isArray(n.content)) n.content.forEach((c, i) => visit(c, [...path, i]));
  };
  if (Array.isArray(doc.content)) doc.content.forEach((c, i) => visit(c, [i]));
  return out;
}

/** Every block id held by an id-bearing node below the document's top. */
function idsInUse(doc: DocNode): Set<string> {
  const used = new Set<string>();
  const gather = (n: DocNode) => {
    if (n.type && ID_BEARING.has(n.type)) {
      const id = n.attrs?.blockId;
      if (typeof id === 'string' && id !== '') used.add(id);
    }
    if (Array.isArray(n.content)) for (const c of n.content) gather(c);
  };
  if (Array.isArray(doc.content)) for (const c of doc.content) gather(c);
  return used;
}

/**
 * A copy of `doc` with missing or duplicated ids filled with ids derived for `pageId`. Only the
 * nodes on the way to a changed node are copied; the rest is shared with `doc`, which is never
 * changed.
 *
 * This is `planBlockIds` over `jsonIdHolders` without a preference, in one walk: the ids in use
 * are gathered first, then the holders are visited in the same order (a node before its
 * children), the first holder of an id keeps it and every other one gets the next free derived
 * id. The walk keeps one path array instead of one per node, which an export of thousands of
 * pages would otherwise allocate for every text node.
 */
export function fillDerivedIds(doc: DocNode, pageId: string): DocNode {
  const used = idsInUse(doc);
  const derive = derivedBlockIds(pageId);

  const kept = new Set<string>();
  const path: number[] = [];
  // The node itself when nothing in it changes, else its copy with the changed children.
  const fill = (n: DocNode): DocNode => {
    let out = n;
    if (n.type && ID_BEARING.has(n.type)) {
      const had = n.attrs?.blockId;
      const id = typeof had === 'string' && had !== '' ? had : null;
      if (id !== null && !kept.has(id)) {
        kept.add(id);
      } else {
        let k = 0;
        let fresh = derive(path, k);
        while (used.has(fresh)) fresh = derive(path, ++k);
        used.add(fresh);
        out = { ...n };
        if (Array.isArray(n.content)) out.content = [...n.content];
        out.attrs = { ...(n.attrs ?? {}), blockId: fresh };
      }
    }
    if (Array.isArray(n.content)) {
      const content = n.content;
      for (let i = 0; i < content.length; i++) {
        path.push(i);
        const child = fill(content[i]);
        path.pop();
        if (child !== content[i]) {
          if (out === n) {
            out = { ...n };
            out.content = [...content];
          }
          out.content![i] = child;
        }
      }
    }
    return out;
  };

  const copy: DocNode = { ...doc };
  if (Array.isArray(doc.content)) {
    const content = [...doc.content];
    for (let i = 0; i < content.length; i++) {
      path.push(i);
      content[i] = fill(content[i]);
      path.pop();
    }
    copy.content = content;
  }
  return copy;
}

/**
 * The ids `fillDerivedIds` would set, by node, for a reader that needs only the ids and not the
 * copy. Null when a holder occurs twice in `doc` (there each occurrence gets an id of its own,
 * which one entry per node cannot tell apart): such a reader fills a copy instead.
 */
export function derivedIdsOf(doc: DocNode, pageId: string): Map<DocNode, string> | null {
  const used = idsInUse(doc);
  const derive = derivedBlockIds(pageId);

  const keeper = new Map<string, DocNode>();
  const out = new Map<DocNode, string>();
  const path: number[] = [];
  let repeated = false;
  const visit = (n: DocNode) => {
    if (n.type && ID_BEARING.has(n.type)) {
      const had = n.attrs?.blockId;
      const id = typeof had === 'string' && had !== '' ? had : null;
      if (id !== null && !keeper.has(id)) {
        keeper.set(id, n);
      } else {
        if (out.has(n) || (id !== null && keeper.get(id) === n)) repeated = true;
        let k = 0;
        let fresh = derive(path, k);
        while (used.has(fresh)) fresh = derive(path, ++k);
        used.add(fresh);
        out.set(n, fresh);
      }
    }
    if (Array.isArray(n.content)) {
      for (let i = 0; i < n.content.length; i++) {
        path.push(i);
        visit(n.content[i]);
        path.pop();
      }
    }
  };
  if (Array.isArray(doc.content)) {
    for (let i = 0; i < doc.content.length; i++) {
      path.push(i);
      visit(doc.content[i]);
      path.pop();
    }
  }
  return repeated ? null : out;
}

function stripAttr(doc: DocNode, attr: string, keep: (n: DocNode) => boolean): DocNode {
  const copy = structuredClone(doc);
  const visit = (n: DocNode) => {
    if (n.attrs && attr in n.attrs && !keep(n)) {
      const { [attr]: _drop, ...rest } = n.attrs;
      n.attrs = rest;
    }
    n.content?.forEach(visit);
  };
  visit(copy);
  return copy;
}

export const stripBlockIds = (doc: DocNode) => stripAttr(doc, 'blockId', () => false);
/** Without pin membership; a `pinRef`'s `pinId` is a reference and stays. */
export const stripPinIds = (doc: DocNode) => stripAttr(doc, 'pinId', (n) => n.type === 'pinRef');
