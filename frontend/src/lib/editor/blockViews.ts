// Container shells for top-level structured blocks: a title slot above the block and a type
// chip naming it. The slot and the chip are not part of the text.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as PMNode } from '@tiptap/pm/model';

export function chipOf(node: PMNode): { text: string; family: string } {
  switch (node.type.name) {
    case 'list': {
      const m = node.firstChild?.attrs.marker;
      return { text: m === 'task' ? 'tasks' : m === 'ordered' ? 'numbered' : 'list', family: 'lists' };
    }
    case 'blockquote':
      return { text: 'outline', family: 'structure' };
    case 'qaBlock':
      return { text: 'q&a', family: 'structure' };
    case 'recipeBlock':
      return { text: 'recipe', family: 'structure' };
    case 'decisionBlock':
      return { text: 'decision', family: 'structure' };
    case 'table':
      return { text: 'table', family: 'structure' };
    case 'codeBlock':
      return { text: 'code', family: 'code' };
    case 'chart':
      return { text: ['flowchart', 'mindmap', 'timeline'].includes(node.attrs.kind) ? node.attrs.kind : 'chart', family: 'charts' };
    case 'attachment':
      return node.attrs.kind === 'image' ? { text: '', family: 'none' } : { text: 'file', family: 'files' };
    default:
      return { text: '', family: 'none' };
  }
}

const SHELLED = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'codeBlock']);
export const blockViewsKey = new PluginKey('blockViews');

/**
 * Title slots and type chips as widget decorations around each top-level container, and the
 * shell attributes (class "block-shell", data-board, data-block-title) as node decorations.
 */
export const BlockViews = Extension.create({
  name: 'blockViews',
  addProseMirrorPlugins() {
    const editor = this.editor;
    const build = (doc: PMNode) => {
      const decos: Decoration[] = [];
      doc.forEach((node, pos) => {
        if (!SHELLED.has(node.type.name)) return;
        const title = typeof node.attrs.blockTitle === 'string' ? node.attrs.blockTitle.trim() : '';
        decos.push(
          Decoration.node(pos, pos + node.nodeSize, {
            class: `block-shell board-content${node.type.name === 'codeBlock' ? ' code-block-wrap' : ''}`,
            'data-board': node.type.name,
            ...(title ? { 'data-block-title': title } : {}),
          }),
        );
        decos.push(
          Decoration.widget(pos, () => titleSlot(editor, pos, title), { side: -1, key: `t${pos}:${title}`, ignoreSelection: true, stopEvent: () => true }),
        );
        const chip = chipOf(node);
        decos.push(
          Decoration.widget(pos + node.nodeSize, () => typeChip(chip), { side: -1, key: `c${pos}:${chip.text}`, ignoreSelection: true }),
        );
        if (node.type.name === 'decisionBlock') {
          const state = node.attrs.blockState === 'superseded' ? 'superseded' : 'standing';
          decos.push(Decoration.widget(pos + node.nodeSize, () => stateChip(editor, pos, state), { side: -1, key: `s${pos}:${state}`, ignoreSelection: true, stopEvent: () => true }));
        }
      });
      doc.descendants((node, pos) => {
        if (node.type.name !== 'qaPair') return true;
        const q = node.child(0);
        const a = node.child(1);
        if (q.textContent.trim() !== '' && a.content.size === 0) {
          decos.push(Decoration.widget(pos + node.nodeSize - 1, () => {
            const s = document.createElement('span');
            s.className = 'block-state-chip block-state-open';
            s.dataset.state = 'open';
            s.contentEditable = 'false';
            s.textContent = 'open';
            return s;
          }, { side: 1, key: `o${pos}` }));
        }
        return false;
      });
      return DecorationSet.create(doc, decos);
    };
    return [
      new Plugin({
        key: blockViewsKey,
        state: {
          init: (_c, state) => build(state.doc),
          apply: (tr, old) => (tr.docChanged ? build(tr.doc) : old),
        },
        props: { decorations: (state) => blockViewsKey.getState(state) },
      }),
    ];
  },
});

function titleSlot(editor: import('@tiptap/core').Editor, pos: number, title: string): HTMLElement {
  const input = document.createElement('input');
  input.className = 'board-title-slot';
  input.placeholder = '+ title';
  input.spellcheck = false;
  input.autocomplete = 'off';
  input.value = title;
  input.disabled = !editor.isEditable;
  const wrap = document.createElement('div');
  wrap.className = 'board-title';
  wrap.contentEditable = 'false';
  wrap.append(input);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const commit = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    const node = editor.state.doc.nodeAt(pos);
    if (!node || !editor.isEditable) return;
    const next = input.value.trim() || null;
    if ((node.attrs.blockTitle ?? null) === next) return;
    editor.view.dispatch(editor.state.tr.setNodeAttribute(pos, 'blockTitle', next));
  };
  input.addEventListener('input', () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(commit, 120);
  });
  input.addEventListener('blur', commit);
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.key === 'Enter' || e.key === 'ArrowDown') {
      e.preventDefault();
      commit();
      const node = editor.state.doc.nodeAt(pos);
      let target = -1;
      node?.descendants((n, p) => {
        if (target < 0 && n.isTextblock) target = pos + 1 + p + 1;
        return target < 0;
      });
      if (target > 0) editor.chain().focus().setTextSelection(target).run();
      else editor.commands.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      input.blur();
      editor.commands.focus();
    }
  });
  return wrap;
}

function typeChip(chip: { text: string; family: string }): HTMLElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'block-type-chip';
  b.dataset.family = chip.family;
  b.contentEditable = 'false';
  b.textContent = chip.text;
  b.hidden = chip.text === '';
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', () => {
    const block = b.previousElementSibling as HTMLElement | null;
    b.dispatchEvent(new CustomEvent('velbrin-block-actions', { bubbles: true, detail: { block } }));
  });
  return b;
}

function stateChip(editor: import('@tiptap/core').Editor, pos: number, state: string): HTMLElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'block-state-chip';
  b.dataset.state = state;
  b.contentEditable = 'false';
  b.textContent = state;
  const next = state === 'standing' ? 'superseded' : 'standing';
  b.setAttribute('aria-label', editor.isEditable ? `decision ${state}. mark ${next}` : `decision ${state}`);
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', () => editor.commands.toggleBlockState(pos));
  return b;
}
