// Container shells for top-level structured blocks: a title slot above the block and a type
// chip naming it. The slot and the chip are not part of the text.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, Selection, TextSelection } from '@tiptap/pm/state';
import { focusTitleSlot, moveBlockAt } from './blockKeys';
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

type Editor = import('@tiptap/core').Editor;
type GetPos = () => number | undefined;

/** Widgets that show node attributes refresh from the node after it changes (unless being edited). */
const refreshers = new WeakMap<Element, (node: PMNode) => void>();

/**
 * Title slots, code headers and type chips as widget decorations around each top-level
 * container, and the shell attributes (class "block-shell", data-board, data-block-title) as
 * node decorations. Widgets are keyed by the block's id, so edits elsewhere keep their elements
 * (and a slot being typed into keeps the focus). Each decoration names the top-level node it was
 * made for, so a change replaces only the decorations of the blocks it replaced: typing in a
 * long page costs the same as in a short one.
 */
export const BlockViews = Extension.create({
  name: 'blockViews',
  addProseMirrorPlugins() {
    const editor = this.editor;
    const decosFor = (node: PMNode, pos: number, decos: Decoration[]) => {
      const id = typeof node.attrs.blockId === 'string' && node.attrs.blockId ? node.attrs.blockId : `@${pos}`;
      const title = typeof node.attrs.blockTitle === 'string' ? node.attrs.blockTitle.trim() : '';
      const code = node.type.name === 'codeBlock';
      const owner = { node };
      decos.push(
        Decoration.node(pos, pos + node.nodeSize, {
          class: `block-shell board-content${code ? ' code-block-wrap' : ''}`,
          'data-board': node.type.name,
          ...(code ? { 'data-type': 'code-block' } : {}),
          ...(title ? { 'data-block-title': title } : {}),
        }, owner),
      );
      decos.push(Decoration.widget(pos, (_v, getPos) => titleSlot(editor, getPos, node), { ...owner, side: -2, key: `t${node.type.name}:${id}`, ignoreSelection: true, stopEvent: () => true }));
      if (code) decos.push(Decoration.widget(pos, (_v, getPos) => codeHeader(editor, getPos, node), { ...owner, side: -1, key: `h:${id}`, ignoreSelection: true, stopEvent: () => true }));
      const chip = chipOf(node);
      decos.push(Decoration.widget(pos + node.nodeSize, () => typeChip(chip), { ...owner, side: -3, key: `c${id}:${chip.text}`, ignoreSelection: true }));
      if (node.type.name === 'decisionBlock') {
        const state = node.attrs.blockState === 'superseded' ? 'superseded' : 'standing';
        decos.push(Decoration.widget(pos + node.nodeSize, (_v, getPos) => stateChip(editor, getPos, state), { ...owner, side: -3, key: `s${id}:${state}:${editor.isEditable}`, ignoreSelection: true, stopEvent: () => true }));
      }
      node.descendants((n, p) => {
        if (n.type.name !== 'qaPair') return !n.isTextblock;
        const at = pos + 1 + p;
        if (n.child(0).textContent.trim() !== '' && n.child(1).content.size === 0) {
          decos.push(Decoration.widget(at + n.nodeSize - 1, () => {
            const s = document.createElement('span');
            s.className = 'block-state-chip block-state-open';
            s.dataset.state = 'open';
            s.contentEditable = 'false';
            s.textContent = 'open';
            return s;
          }, { ...owner, side: 1, key: `o${at}` }));
        }
        return false;
      });
    };
    const build = (doc: PMNode) => {
      const decos: Decoration[] = [];
      doc.forEach((node, pos) => {
        if (SHELLED.has(node.type.name)) decosFor(node, pos, decos);
      });
      return DecorationSet.create(doc, decos);
    };
    /**
     * The top-level containers a transaction replaced (`lost`) and the ones it put in (`added`);
     * a container kept as the same node but moved counts as both.
     */
    const diff = (before: PMNode, after: PMNode, map: (pos: number) => number) => {
      const was = new Map<PMNode, number>();
      before.forEach((n, pos) => {
        if (SHELLED.has(n.type.name)) was.set(n, pos);
      });
      const added = new Set<PMNode>();
      const kept = new Set<PMNode>();
      after.forEach((n, pos) => {
        if (!SHELLED.has(n.type.name)) return;
        const at = was.get(n);
        if (at !== undefined && map(at) === pos) kept.add(n);
        else added.add(n);
      });
      const lost = new Set<PMNode>();
      for (const n of was.keys()) if (!kept.has(n)) lost.add(n);
      return { lost, added };
    };
    return [
      new Plugin({
        key: blockViewsKey,
        state: {
          init: (_c, state) => build(state.doc),
          apply: (tr, old: DecorationSet) => {
            if (!tr.docChanged) return old;
            const { lost, added } = diff(tr.before, tr.doc, (pos) => tr.mapping.map(pos, 1));
            let set = old.map(tr.mapping, tr.doc);
            if (lost.size) set = set.remove(set.find(undefined, undefined, (meta) => lost.has(meta.node)));
            if (!added.size) return set;
            const decos: Decoration[] = [];
            tr.doc.forEach((n, pos) => {
              if (added.has(n)) decosFor(n, pos, decos);
            });
            return set.add(tr.doc, decos);
          },
        },
        props: { decorations: (state) => blockViewsKey.getState(state) },
        view: (view) => {
          let wasEditable = view.editable;
          return {
            update: (v, prev) => {
              const all = v.editable !== wasEditable;
              wasEditable = v.editable;
              if (v.state.doc === prev.doc && !all) return;
              const changed = all ? null : diff(prev.doc, v.state.doc, () => -1).added;
              v.state.doc.forEach((node, pos) => {
                if (!SHELLED.has(node.type.name) || (changed && !changed.has(node))) return;
                // the widgets standing before the block: its code header and title slot
                let el = (v.nodeDOM(pos) as HTMLElement | null)?.previousElementSibling ?? null;
                for (let fn = el && refreshers.get(el); el && fn; el = el.previousElementSibling, fn = el && refreshers.get(el)) fn(node);
              });
            },
          };
        },
      }),
    ];
  },
});

/** The node a leading widget stands before, with its position. */
function blockAt(editor: Editor, getPos: GetPos): { pos: number; node: PMNode } | null {
  const pos = getPos();
  if (pos === undefined) return null;
  const node = editor.state.doc.nodeAt(pos);
  return node ? { pos, node } : null;
}

/** Where the caret goes when entering a block from its slot: its first text block's start. */
export function firstTextTarget(node: PMNode, pos: number): number {
  if (node.isTextblock) return pos + 1;
  let target = -1;
  node.descendants((n, p) => {
    if (target < 0 && n.isTextblock) target = pos + 1 + p + 1;
    return target < 0;
  });
  return target;
}

function titleSlot(editor: Editor, getPos: GetPos, made: PMNode): HTMLElement {
  const input = document.createElement('input');
  input.className = 'board-title-slot';
  input.placeholder = '+ title';
  input.spellcheck = false;
  input.autocomplete = 'off';
  const wrap = document.createElement('div');
  wrap.className = 'board-title';
  wrap.contentEditable = 'false';
  wrap.append(input);
  let editing = false;
  const refresh = (node: PMNode | undefined) => {
    if (input.disabled === editor.isEditable) input.disabled = !editor.isEditable;
    if (editing) return;
    const value = typeof node?.attrs.blockTitle === 'string' ? node.attrs.blockTitle : '';
    if (input.value !== value) input.value = value;
  };
  refreshers.set(wrap, refresh);
  refresh(made);
  let timer: ReturnType<typeof setTimeout> | null = null;
  /** Adds the title change (if any) to `tr`; answers the block's position. */
  const commitInto = (tr: import('@tiptap/pm/state').Transaction): { pos: number; node: PMNode } | null => {
    if (timer) clearTimeout(timer);
    timer = null;
    const b = blockAt(editor, getPos);
    if (!b) return null;
    const next = input.value.trim() || null;
    if (editor.isEditable && (b.node.attrs.blockTitle ?? null) !== next) tr.setNodeAttribute(b.pos, 'blockTitle', next);
    return b;
  };
  const commit = () => {
    const tr = editor.state.tr;
    commitInto(tr);
    if (tr.docChanged) editor.view.dispatch(tr);
  };
  /** Leaves the slot: the title change and the caret move go in one transaction. */
  const leave = (place: (tr: import('@tiptap/pm/state').Transaction, b: { pos: number; node: PMNode }) => void) => {
    editing = false;
    const tr = editor.state.tr;
    const b = commitInto(tr);
    if (b) place(tr, b);
    editor.view.dispatch(tr.scrollIntoView());
    editor.view.focus();
  };
  input.addEventListener('focus', () => (editing = true));
  input.addEventListener('mousedown', (e) => e.stopPropagation());
  input.addEventListener('input', () => {
    editing = true;
    if (timer) clearTimeout(timer);
    timer = setTimeout(commit, 120);
  });
  input.addEventListener('blur', () => {
    editing = false;
    commit();
    refresh(blockAt(editor, getPos)?.node);
  });
  input.addEventListener('keydown', (e) => {
    e.stopPropagation();
    if (e.isComposing) return;
    const plain = !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
    if ((e.key === 'Enter' || e.key === 'ArrowDown') && plain) {
      e.preventDefault();
      leave((tr, b) => {
        const target = firstTextTarget(tr.doc.nodeAt(b.pos) ?? b.node, b.pos);
        if (target > 0) tr.setSelection(TextSelection.create(tr.doc, target));
      });
    } else if (e.key === 'ArrowUp' && plain) {
      e.preventDefault();
      leave((tr, b) => {
        if (b.pos === 0) {
          tr.insert(0, editor.schema.nodes.paragraph.create());
          tr.setSelection(TextSelection.create(tr.doc, 1));
        } else {
          tr.setSelection(Selection.near(tr.doc.resolve(b.pos), -1));
        }
      });
    } else if (e.key === 'Escape') {
      e.preventDefault();
      input.blur();
      editor.view.focus();
    } else if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && e.altKey && !e.shiftKey && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      const column = input.selectionStart ?? input.value.length;
      commit();
      const b = blockAt(editor, getPos);
      const moved = b ? moveBlockAt(editor, b.pos, e.key === 'ArrowUp' ? 'up' : 'down') : null;
      if (moved !== null) {
        editing = false;
        focusTitleSlot(editor, moved, column);
      }
    }
  });
  return wrap;
}

/** The header of a code block: its language and a copy button; not part of the text. */
function codeHeader(editor: Editor, getPos: GetPos, made: PMNode): HTMLElement {
  const header = document.createElement('div');
  header.className = 'code-block-header';
  header.contentEditable = 'false';
  const lang = document.createElement('input');
  lang.className = 'code-block-lang code-lang';
  lang.placeholder = 'language?';
  lang.maxLength = 24;
  lang.spellcheck = false;
  lang.autocomplete = 'off';
  const copy = document.createElement('button');
  copy.type = 'button';
  copy.className = 'code-copy';
  copy.title = 'copy code';
  copy.textContent = 'copy';
  header.append(lang, copy);
  const refresh = (node: PMNode | undefined) => {
    if (lang.disabled === editor.isEditable) lang.disabled = !editor.isEditable;
    if (document.activeElement === lang) return;
    const value = typeof node?.attrs.language === 'string' ? node.attrs.language : '';
    if (lang.value !== value) lang.value = value;
  };
  refreshers.set(header, refresh);
  refresh(made);
  lang.addEventListener('keydown', (e) => e.stopPropagation());
  lang.addEventListener('input', () => {
    const b = blockAt(editor, getPos);
    if (!b || !editor.isEditable) return;
    const next = lang.value.trim() || null;
    if ((b.node.attrs.language ?? null) !== next) editor.view.dispatch(editor.state.tr.setNodeAttribute(b.pos, 'language', next));
  });
  lang.addEventListener('blur', () => refresh(blockAt(editor, getPos)?.node));
  let reset: ReturnType<typeof setTimeout> | null = null;
  copy.addEventListener('mousedown', (e) => e.preventDefault());
  copy.addEventListener('click', async () => {
    const b = blockAt(editor, getPos);
    if (!b) return;
    try {
      await navigator.clipboard.writeText(b.node.textContent);
    } catch {
      return; // nothing was copied: the button stays as it is
    }
    copy.textContent = 'copied';
    copy.classList.add('copied');
    if (reset) clearTimeout(reset);
    reset = setTimeout(() => {
      copy.textContent = 'copy';
      copy.classList.remove('copied');
    }, 1200);
  });
  return header;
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

function stateChip(editor: Editor, getPos: GetPos, state: string): HTMLElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'block-state-chip';
  b.dataset.state = state;
  b.contentEditable = 'false';
  b.textContent = state;
  const next = state === 'standing' ? 'superseded' : 'standing';
  b.setAttribute('aria-label', editor.isEditable ? `decision ${state}. mark ${next}` : `decision ${state}`);
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', () => {
    const end = getPos();
    const before = end === undefined ? null : editor.state.doc.resolve(end).nodeBefore;
    if (end !== undefined && before) editor.commands.toggleBlockState(end - before.nodeSize);
  });
  return b;
}
