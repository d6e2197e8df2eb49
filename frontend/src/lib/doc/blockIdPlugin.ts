// Keeps every id-bearing block of the editor's document holding a unique `blockId`.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type Transaction } from '@tiptap/pm/state';
import { AddMarkStep, RemoveMarkStep, ReplaceStep } from '@tiptap/pm/transform';
import type { Node as PMNode } from '@tiptap/pm/model';
import { ySyncPluginKey } from '@tiptap/y-tiptap';
import { ID_BEARING, derivedBlockId, planBlockIds, randomBlockId, type IdHolder } from './blockIds';

export const blockIdKey = new PluginKey('blockId');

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
          for (const a of plan) tr.setNodeAttribute(a.pos, 'blockId', a.id);
          tr.setMeta('blockIdFix', true);
          if (load) tr.setMeta('blockIdBackfill', true).setMeta('addToHistory', false);
          return tr;
        },
      }),
    ];
  },
});
