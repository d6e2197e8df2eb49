// Keeps every id-bearing block of the editor's document holding a unique `blockId`.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import { AddMarkStep, RemoveMarkStep, ReplaceStep, Step, StepMap, StepResult, type Mappable } from '@tiptap/pm/transform';
import { Fragment, type Node as PMNode, type Schema } from '@tiptap/pm/model';
import { ySyncPluginKey } from '@tiptap/y-tiptap';
import { ID_BEARING, derivedBlockId, planBlockIds, randomBlockId, type IdHolder } from './blockIds';

export const blockIdKey = new PluginKey('blockId');

/**
 * Meta of a load (`blockIdLoad`) whose document had its ids planned before it was built, every
 * id-bearing block given a unique id (`fillDerivedIds` with the shown page's id): the plugin
 * does not plan them a second time. Anything else the same batch changes is planned as usual.
 */
export const BLOCK_IDS_PLANNED = 'blockIdsPlanned';

export interface BlockIdChange {
  pos: number;
  id: string | null;
}

/**
 * Gives the nodes at `changes` (node start positions, ascending) their `blockId` in one pass:
 * only the nodes on the way to a changed one are rebuilt, each once.
 */
function withIds(node: PMNode, start: number, changes: readonly BlockIdChange[], lo: number, hi: number): PMNode {
  const children: PMNode[] = [];
  let k = lo;
  node.forEach((child, offset) => {
    const at = start + offset;
    const end = at + child.nodeSize;
    if (k >= hi || changes[k].pos >= end) {
      children.push(child);
      return;
    }
    if (changes[k].pos < at) throw new RangeError(`no node starts at ${changes[k].pos}`);
    let attrs = child.attrs;
    if (changes[k].pos === at) {
      if (!('blockId' in attrs)) throw new RangeError(`the node at ${at} has no block id`);
      attrs = { ...attrs, blockId: changes[k].id };
      k++;
    }
    let inner = k;
    while (inner < hi && changes[inner].pos < end) inner++;
    const content = inner > k ? withIds(child, at + 1, changes, k, inner).content : child.content;
    k = inner;
    children.push(attrs === child.attrs && content === child.content ? child : child.type.create(attrs, content, child.marks));
  });
  if (k < hi) throw new RangeError(`no node starts at ${changes[k].pos}`);
  return node.copy(Fragment.fromArray(children));
}

/** The block ids of the nodes at `changes` (ascending node start positions), in one walk. */
function idsAt(doc: PMNode, changes: readonly BlockIdChange[]): BlockIdChange[] {
  const out: BlockIdChange[] = [];
  let k = 0;
  const walk = (node: PMNode, start: number) => {
    node.forEach((child, offset) => {
      const at = start + offset;
      const end = at + child.nodeSize;
      if (k >= changes.length || changes[k].pos >= end) return;
      if (changes[k].pos === at) {
        const id = child.attrs.blockId as string | null | undefined;
        out.push({ pos: at, id: id ?? null });
        k++;
      }
      if (k < changes.length && changes[k].pos < end) walk(child, at + 1);
    });
  };
  walk(doc, 0);
  return out;
}

/**
 * Sets the block ids of many nodes as one step. Setting them one attribute step at a time copies
 * the document once per node, and every later reader of the transaction's steps pays that again:
 * a paste of thousands of blocks spent most of its time there. Positions do not move.
 */
export class BlockIdsStep extends Step {
  readonly changes: readonly BlockIdChange[];

  constructor(changes: readonly BlockIdChange[]) {
    super();
    this.changes = changes.map(({ pos, id }) => ({ pos, id })).sort((a, b) => a.pos - b.pos);
  }

  apply(doc: PMNode): StepResult {
    try {
      return StepResult.ok(withIds(doc, 0, this.changes, 0, this.changes.length));
    } catch (e) {
      return StepResult.fail(e instanceof Error ? e.message : String(e));
    }
  }

  getMap(): StepMap {
    return StepMap.empty;
  }

  invert(doc: PMNode): Step {
    return new BlockIdsStep(idsAt(doc, this.changes));
  }

  map(mapping: Mappable): Step | null {
    const kept: BlockIdChange[] = [];
    for (const c of this.changes) {
      const r = mapping.mapResult(c.pos, 1);
      if (!r.deletedAfter) kept.push({ pos: r.pos, id: c.id });
    }
    return kept.length ? new BlockIdsStep(kept) : null;
  }

  toJSON() {
    return { stepType: 'blockIds', changes: this.changes.map((c) => [c.pos, c.id]) };
  }

  static fromJSON(_schema: Schema, json: { changes?: unknown }): BlockIdsStep {
    if (!Array.isArray(json.changes)) throw new RangeError('invalid input for BlockIdsStep.fromJSON');
    return new BlockIdsStep(
      json.changes.map((c) => {
        if (!Array.isArray(c) || typeof c[0] !== 'number' || !(typeof c[1] === 'string' || c[1] === null)) throw new RangeError('invalid input for BlockIdsStep.fromJSON');
        return { pos: c[0], id: c[1] };
      }),
    );
  }
}

try {
  Step.jsonID('blockIds', BlockIdsStep);
} catch {
  // already registered: this module was loaded again (a hot reload while developing)
}

function holders(doc: PMNode): IdHolder[] {
  const out: IdHolder[] = [];
  const visit = (node: PMNode, pos: number, path: number[]) => {
    node.forEach((child, offset, index) => {
      const at = pos + offset;
      const p = [...path, index];
      if (ID_BEARING.has(child.type.name)) {
        const id = child.attrs.blockId;
        out.push({ path: p, pos: at, id: typeof id === 'string' && id !== '' ? id : null, empty: child.content.size === 0 });
      }
      if (!child.isTextblock && !child.isLeaf) visit(child, at + 1, p);
    });
  };
  visit(doc, 0, []);
  return out;
}

function isLoad(tr: Transaction, seen = 0): boolean {
  if (tr.getMeta('blockIdLoad') || tr.getMeta(ySyncPluginKey)) return true;
  const parent = tr.getMeta('appendedTransaction') as Transaction | undefined;
  return !!parent && seen < 64 && isLoad(parent, seen + 1);
}

/**
 * Whether `tr` only changes text and marks inside text blocks. Such a change makes, copies and
 * re-types no id-bearing block, so ids that were unique and present stay so: typing needs no
 * walk over the whole document.
 */
function textOnly(tr: Transaction): boolean {
  return tr.steps.every((step, i) => {
    if (step instanceof AddMarkStep || step instanceof RemoveMarkStep) return true;
    if (!(step instanceof ReplaceStep) || step.slice.openStart !== 0 || step.slice.openEnd !== 0) return false;
    const $from = tr.docs[i].resolve(step.from);
    if (!$from.parent.isTextblock || step.to > $from.end()) return false;
    let bearing = false;
    step.slice.content.descendants((n) => {
      if (ID_BEARING.has(n.type.name)) bearing = true;
      return !bearing;
    });
    return !bearing;
  });
}

export const BlockId = Extension.create<{ assign: boolean; getPageId: () => string | null }>({
  name: 'blockId',
  addOptions: () => ({ assign: true, getPageId: () => null }),
  addProseMirrorPlugins() {
    if (!this.options.assign) return [];
    const getPageId = this.options.getPageId;
    return [
      new Plugin({
        key: blockIdKey,
        appendTransaction(trs, oldState, newState) {
          if (trs.every((t) => t.getMeta('blockIdFix'))) return null;
          const load = trs.some((t) => isLoad(t));
          const planned = (t: Transaction) => !!t.getMeta(BLOCK_IDS_PLANNED);
          if (load && trs.some(planned) && trs.every((t) => planned(t) || !t.docChanged)) return null;
          if (!load && (!trs.some((t) => t.docChanged) || trs.every(textOnly))) return null;
          const pageId = getPageId();
          let plan;
          if (load) {
            plan = planBlockIds(holders(newState.doc), pageId ? (p, n) => derivedBlockId(pageId, p, n) : randomBlockId);
          } else {
            const before = new Map<string, number>();
            oldState.doc.descendants((n, pos) => {
              if (typeof n.attrs.blockId === 'string' && n.attrs.blockId && !before.has(n.attrs.blockId)) before.set(n.attrs.blockId, pos);
              return !n.isTextblock;
            });
            const prefer = (id: string) => {
              const old = before.get(id);
              if (old === undefined) return null;
              let pos: number | null = old;
              for (const t of trs) {
                if (pos === null) break;
                const r = t.mapping.mapResult(pos, 1);
                pos = r.deleted ? null : r.pos;
              }
              return pos;
            };
            plan = planBlockIds(holders(newState.doc), randomBlockId, prefer);
          }
          if (plan.length === 0) return null;
          const tr = newState.tr;
          tr.step(new BlockIdsStep(plan));
          tr.setMeta('blockIdFix', true);
          if (load) tr.setMeta('blockIdBackfill', true).setMeta('addToHistory', false);
          return tr;
        },
      }),
    ];
  },
});
