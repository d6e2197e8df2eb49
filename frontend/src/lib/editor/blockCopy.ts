// Whole blocks on the clipboard and blocks being moved.
//
// A copied block travels as Markdown-like text for other programs and as HTML whose outer
// division carries the node's JSON, so pasting it into a page restores its exact structure.
// Pasting drops the block ids (new ones are given) and the pin ids (a pin belongs to one block).

import { Extension, type Editor } from '@tiptap/core';
import { Plugin, PluginKey, TextSelection } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { DOMSerializer, Fragment, Slice, type Node as PMNode } from '@tiptap/pm/model';
import { isHost } from '../host/bridge';
import { writeHtml } from '../host/clipboard';
import { stripBlockIds, stripPinIds } from '../doc/blockIds';
import type { DocNode } from '../doc/types';

export const BLOCK_ATTR = 'data-velbrin-block';

const escapeAttr = (s: string) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** The clipboard's HTML for one node: a division holding its JSON around its own HTML. */
export function blockClipboardHtml(node: PMNode): string {
  const holder = document.createElement('div');
  holder.appendChild(DOMSerializer.fromSchema(node.type.schema).serializeNode(node));
  return `<div ${BLOCK_ATTR}="${escapeAttr(JSON.stringify(node.toJSON()))}">${holder.innerHTML}</div>`;
}

/** The nodes a pasted HTML text carries in block form, without ids; null when it holds none. */
export function blocksFromHtml(html: string): DocNode[] | null {
  if (!html.includes(BLOCK_ATTR)) return null;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const out: DocNode[] = [];
  for (const el of doc.querySelectorAll(`[${BLOCK_ATTR}]`)) {
    if (el.parentElement?.closest(`[${BLOCK_ATTR}]`)) continue;
    try {
      out.push(stripPinIds(stripBlockIds(JSON.parse(el.getAttribute(BLOCK_ATTR) ?? '') as DocNode)));
    } catch {
      return null;
    }
  }
  return out.length ? out : null;
}

/** A plain-text form of a block: its text blocks one per line, list items marked. */
export function blockText(node: PMNode): string {
  const lines: string[] = [];
  const walk = (n: PMNode, prefix: string) => {
    if (n.type.name === 'listItem') {
      const m = n.attrs.marker;
      const mark = m === 'task' ? (n.attrs.checked ? '- [x] ' : '- [ ] ') : m === 'ordered' ? '1. ' : m === 'bullet' ? '- ' : '';
      n.forEach((c, _o, i) => walk(c, i === 0 ? prefix + mark : prefix + '  '));
      return;
    }
    if (n.type.name === 'list') return n.forEach((c) => walk(c, prefix.replace(/[^ ]/g, ' ')));
    if (n.type.name === 'codeBlock') {
      lines.push('```', ...n.textContent.split('\n'), '```');
      return;
    }
    if (n.type.name === 'horizontalRule') return void lines.push('---');
    if (n.isTextblock) {
      const head = n.type.name === 'heading' ? '#'.repeat(n.attrs.level ?? 1) + ' ' : '';
      const quote = prefix;
      lines.push(quote + head + n.textBetween(0, n.content.size, '\n', (leaf) => leaf.type.spec.leafText?.(leaf) ?? (leaf.attrs.labelSnapshot ? `→ ${leaf.attrs.labelSnapshot}` : '')));
      return;
    }
    if (n.type.name === 'blockquote') return n.forEach((c) => walk(c, prefix + '> '));
    n.forEach((c) => walk(c, prefix));
  };
  if (node.attrs.blockTitle) lines.push(`**${node.attrs.blockTitle}**`);
  walk(node, '');
  return lines.join('\n');
}

/** Writes text and HTML to the system clipboard; answers whether it was written. */
export async function writeClipboard(text: string, html: string): Promise<boolean> {
  try {
    if (isHost()) {
      await writeHtml(html, text);
      return true;
    }
    await navigator.clipboard.write([
      new ClipboardItem({ 'text/plain': new Blob([text], { type: 'text/plain' }), 'text/html': new Blob([html], { type: 'text/html' }) }),
    ]);
    return true;
  } catch {
    return false;
  }
}

export interface FoundBlock {
  node: PMNode;
  pos: number;
  grain: 'block' | 'listItem';
}

/** The block at `pos`: the top-level node holding it, or (preferring items) the innermost list item. */
export function blockAt(doc: PMNode, pos: number, preferItems: boolean): FoundBlock | null {
  const p = Math.max(0, Math.min(pos, doc.content.size));
  const $p = doc.resolve(p);
  if (preferItems) {
    for (let d = $p.depth; d > 0; d--) {
      if ($p.node(d).type.name === 'listItem') return { node: $p.node(d), pos: $p.before(d), grain: 'listItem' };
    }
  }
  if ($p.depth >= 1) return { node: $p.node(1), pos: $p.before(1), grain: 'block' };
  const after = $p.nodeAfter;
  if (after) return { node: after, pos: p, grain: 'block' };
  const before = $p.nodeBefore;
  return before ? { node: before, pos: p - before.nodeSize, grain: 'block' } : null;
}

const FRAMES = new Set(['recipeBlock', 'decisionBlock', 'qaBlock', 'chart', 'codeBlock', 'dayMarker']);

/** Copies the block at `pos`; with an element the whole top-level block, flashed. Answers the toast. */
export async function copyBlock(editor: Editor, pos: number, element: HTMLElement | null): Promise<string> {
  const found = blockAt(editor.state.doc, pos, element === null);
  if (!found) return "couldn't copy block";
  const ok = await writeClipboard(blockText(found.node), blockClipboardHtml(found.node));
  if (!ok) return "couldn't copy block";
  if (element) {
    element.style.transition = 'background-color 200ms';
    element.style.backgroundColor = 'color-mix(in srgb, var(--warm-accent) 10%, transparent)';
    setTimeout(() => {
      element.style.backgroundColor = '';
    }, 500);
    const n = found.node;
    const frame = FRAMES.has(n.type.name) || (n.type.name === 'list' && !!n.attrs.blockTitle);
    return frame ? 'frame copied' : 'block copied';
  }
  return `${found.grain === 'listItem' ? 'list item' : 'block'} copied. paste anywhere as markdown`;
}

export const liftedKey = new PluginKey<number | null>('velbrinLiftedBlock');

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    blockCopyKeymap: {
      copyCurrentBlock: () => ReturnType;
    };
  }
}

/** Mod-Shift-C, pasting blocks back whole, and the lifted-block mark. */
export const BlockClipboard = Extension.create({
  name: 'blockCopyKeymap',
  addCommands() {
    return {
      copyCurrentBlock:
        () =>
        ({ editor }) => {
          editor.view.dom.dispatchEvent(new CustomEvent('velbrin:block-copy-key', { bubbles: true, detail: { pos: editor.state.selection.from } }));
          return true;
        },
    };
  },
  addKeyboardShortcuts() {
    return { 'Mod-Shift-c': () => this.editor.commands.copyCurrentBlock(), 'Mod-Shift-C': () => this.editor.commands.copyCurrentBlock() };
  },
  addProseMirrorPlugins() {
    const editor = this.editor;
    return [
      new Plugin({
        key: new PluginKey('blockPaste'),
        props: {
          handlePaste(view, event) {
            const html = event.clipboardData?.getData('text/html') ?? '';
            const blocks = blocksFromHtml(html);
            if (!blocks) return false;
            if (!editor.isEditable) return true;
            let nodes: PMNode[];
            try {
              nodes = blocks.map((b) => view.state.schema.nodeFromJSON(b));
              nodes.forEach((n) => n.check());
            } catch {
              return false;
            }
            const { state } = view;
            const $f = state.selection.$from;
            const tr = state.tr;
            let at: number;
            if ($f.depth >= 1 && $f.node(1).isTextblock && $f.node(1).content.size === 0) {
              at = $f.before(1);
              tr.replaceWith(at, $f.after(1), nodes);
            } else {
              at = $f.depth >= 1 ? $f.after(1) : $f.pos;
              tr.insert(at, Fragment.from(nodes));
            }
            const end = at + nodes.reduce((s, n) => s + n.nodeSize, 0);
            tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(end, tr.doc.content.size)), -1));
            view.dispatch(tr.scrollIntoView().setMeta('paste', true).setMeta('uiEvent', 'paste'));
            return true;
          },
          transformPasted: (slice: Slice) => slice,
        },
      }),
      new Plugin<number | null>({
        key: liftedKey,
        state: {
          init: () => null,
          apply(tr, prev) {
            const meta = tr.getMeta(liftedKey) as { pos: number | null } | undefined;
            if (meta) return meta.pos;
            if (prev === null || !tr.docChanged) return prev;
            const r = tr.mapping.mapResult(prev, -1);
            if (r.deleted) return null;
            return tr.doc.nodeAt(r.pos) ? r.pos : null;
          },
        },
        props: {
          decorations(state) {
            const pos = liftedKey.getState(state);
            const node = pos === null || pos === undefined ? null : state.doc.nodeAt(pos);
            if (pos === null || pos === undefined || !node) return DecorationSet.empty;
            return DecorationSet.create(state.doc, [Decoration.node(pos, pos + node.nodeSize, { class: 'ps-lifted' })]);
          },
        },
      }),
    ];
  },
});

/** Marks the block at `pos` as lifted (null clears it); a position without a node answers false. */
export function setLiftedBlock(editor: Editor, pos: number | null): boolean {
  if (pos !== null && (pos < 0 || pos > editor.state.doc.content.size || !editor.state.doc.nodeAt(pos))) return false;
  if (liftedKey.getState(editor.state) !== pos) editor.view.dispatch(editor.state.tr.setMeta(liftedKey, { pos }).setMeta('addToHistory', false));
  return true;
}
