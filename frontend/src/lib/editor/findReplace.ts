// Find and replace inside one page: the search state lives in a plugin, the matches are marked
// with decorations and every change of the state is announced as "velbrin:find-state".
//
// Case is folded one character at a time and each folded unit remembers the character it came
// from, so a character whose lower case is longer ("İ" becomes "i" and a combining dot) cannot
// shift the ranges of the matches after it.

import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import type { Node as PMNode } from '@tiptap/pm/model';

export interface FindMatch {
  from: number;
  to: number;
}

export interface FindState {
  query: string;
  matches: FindMatch[];
  activeIdx: number;
}

export const findReplaceKey = new PluginKey<FindState>('findReplace');
const EMPTY: FindState = { query: '', matches: [], activeIdx: -1 };

/** One character in lower case: one unit when a single letter has that meaning. */
function foldChar(c: string): string {
  const lower = c.toLowerCase();
  if ([...lower].length === 1) return lower;
  const bare = lower.normalize('NFD').replace(/\p{M}/gu, '');
  return [...bare].length === 1 ? bare : lower;
}

export interface Folded {
  text: string;
  /** For each folded unit (and one past the end) the offset in the original text. */
  origin: number[];
  /** Whether a folded unit starts the folding of an original character. */
  starts: boolean[];
}

export function fold(text: string): Folded {
  let out = '';
  const origin: number[] = [];
  const starts: boolean[] = [];
  let i = 0;
  for (const c of text) {
    const f = foldChar(c);
    for (let k = 0; k < f.length; k++) {
      origin.push(i);
      starts.push(k === 0);
    }
    out += f;
    i += c.length;
  }
  origin.push(i);
  starts.push(true);
  return { text: out, origin, starts };
}

/** Offsets [from, to) in `text` of each occurrence of `query`, without overlaps, case folded. */
export function findInText(text: string, query: string): [number, number][] {
  const q = fold(query).text;
  if (q === '') return [];
  const f = fold(text);
  const out: [number, number][] = [];
  let at = 0;
  for (;;) {
    const k = f.text.indexOf(q, at);
    if (k < 0) break;
    const end = k + q.length;
    if (f.starts[k] && f.starts[end]) {
      out.push([f.origin[k], f.origin[end]]);
      at = end;
    } else at = k + 1;
  }
  return out;
}

export function findMatches(doc: PMNode, query: string): FindMatch[] {
  if (query === '') return [];
  const out: FindMatch[] = [];
  doc.descendants((node, pos) => {
    if (!node.isText) return true;
    for (const [a, b] of findInText(node.text ?? '', query)) out.push({ from: pos + a, to: pos + b });
    return false;
  });
  return out;
}

export function findStateOf(state: EditorState): FindState {
  return findReplaceKey.getState(state) ?? EMPTY;
}

/** The count text of the find bar. */
export function countText(s: { query: string; total: number; activeIdx: number }): string {
  if (s.query === '') return '';
  if (s.total === 0) return 'no matches';
  if (s.activeIdx >= 0) return `${s.activeIdx + 1} of ${s.total}`;
  return s.total === 1 ? '1 match' : `${s.total} matches`;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    findReplace: {
      setFindQuery: (text: string) => ReturnType;
      nextFindMatch: () => ReturnType;
      prevFindMatch: () => ReturnType;
      replaceCurrentMatch: (text: string) => ReturnType;
      replaceAllMatches: (text: string) => ReturnType;
    };
  }
}

type Meta = { query: string } | { activeIdx: number };

function announce(s: FindState) {
  window.dispatchEvent(new CustomEvent('velbrin:find-state', { detail: { query: s.query, total: s.matches.length, activeIdx: s.activeIdx } }));
}

function scrollToMatch(view: import('@tiptap/pm/view').EditorView, m: FindMatch) {
  try {
    const { node } = view.domAtPos(m.from);
    const el = node instanceof Element ? node : node.parentElement;
    el?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  } catch {
    /* a position without an element in view */
  }
}

export const FindReplace = Extension.create({
  name: 'findReplace',
  addCommands() {
    const step = (dir: 1 | -1) => () => ({ state, dispatch, view }: { state: EditorState; dispatch?: (tr: Transaction) => void; view: import('@tiptap/pm/view').EditorView }) => {
      const s = findStateOf(state);
      if (s.matches.length === 0) return false;
      const n = s.matches.length;
      const next = s.activeIdx < 0 ? (dir === 1 ? 0 : n - 1) : (s.activeIdx + dir + n) % n;
      if (dispatch) {
        dispatch(state.tr.setMeta(findReplaceKey, { activeIdx: next } satisfies Meta).setMeta('addToHistory', false));
        scrollToMatch(view, s.matches[next]);
      }
      return true;
    };
    return {
      setFindQuery:
        (text: string) =>
        ({ tr, dispatch }) => {
          if (dispatch) tr.setMeta(findReplaceKey, { query: text } satisfies Meta).setMeta('addToHistory', false);
          return true;
        },
      nextFindMatch: step(1),
      prevFindMatch: step(-1),
      replaceCurrentMatch:
        (text: string) =>
        ({ state, dispatch, editor }) => {
          const s = findStateOf(state);
          if (!editor.isEditable || s.activeIdx < 0 || !s.matches[s.activeIdx]) return false;
          const m = s.matches[s.activeIdx];
          if (dispatch) dispatch(text === '' ? state.tr.delete(m.from, m.to) : state.tr.insertText(text, m.from, m.to));
          return true;
        },
      replaceAllMatches:
        (text: string) =>
        ({ state, dispatch, editor }) => {
          const s = findStateOf(state);
          if (!editor.isEditable || s.matches.length === 0) return false;
          if (dispatch) {
            const tr = state.tr;
            for (let i = s.matches.length - 1; i >= 0; i--) {
              const m = s.matches[i];
              if (text === '') tr.delete(m.from, m.to);
              else tr.insertText(text, m.from, m.to);
            }
            dispatch(tr);
          }
          return true;
        },
    };
  },
  addProseMirrorPlugins() {
    return [
      new Plugin<FindState>({
        key: findReplaceKey,
        state: {
          init: () => EMPTY,
          apply(tr, prev, _old, state) {
            const meta = tr.getMeta(findReplaceKey) as Meta | undefined;
            let next = prev;
            if (meta && 'query' in meta) {
              const matches = findMatches(state.doc, meta.query);
              next = { query: meta.query, matches, activeIdx: matches.length ? 0 : -1 };
            } else if (meta && 'activeIdx' in meta) {
              next = { ...prev, activeIdx: meta.activeIdx };
            } else if (tr.docChanged && prev.query !== '') {
              const matches = findMatches(state.doc, prev.query);
              next = { query: prev.query, matches, activeIdx: matches.length === 0 ? -1 : Math.min(Math.max(prev.activeIdx, 0), matches.length - 1) };
            }
            if (next !== prev) queueMicrotask(() => announce(next));
            return next;
          },
        },
        view: (view) => {
          queueMicrotask(() => announce(findStateOf(view.state)));
          return {};
        },
        props: {
          decorations(state) {
            const s = findStateOf(state);
            if (s.matches.length === 0) return DecorationSet.empty;
            return DecorationSet.create(
              state.doc,
              s.matches.map((m, i) => Decoration.inline(m.from, m.to, { class: i === s.activeIdx ? 'find-match find-match-active' : 'find-match' })),
            );
          },
        },
      }),
    ];
  },
});
