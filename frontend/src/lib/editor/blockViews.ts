// Container views for structured blocks. A top-level container is a shell element holding its
// title row (with the title slot), its content element (where the editor renders the children),
// its type chip and, for a decision, its state chip; the same types nested in another node sit in
// a plain "board-nested" division. The slot and the chips are not part of the text, and they are
// live elements only in the shells in use (`ChromeHost`): every other shell is plain flow content.
//
// Each container owns its view, so a change redraws only the containers it replaced: typing in
// a long page costs the same as in a short one.

import { Extension, type Editor } from '@tiptap/core';
import { NodeSelection, Plugin, PluginKey, Selection, TextSelection, type Transaction } from '@tiptap/pm/state';
import { DOMSerializer, type Node as PMNode } from '@tiptap/pm/model';
import { Decoration, DecorationSet, type EditorView, type NodeView, type ViewMutationRecord } from '@tiptap/pm/view';
import { TableView, updateColumns } from '@tiptap/extension-table';
import { enterTitleSlot, focusTitleSlot, moveBlockAt, type BlockTitleStorage } from './blockKeys';
import { chipFor, type Chip } from './blockChips';
import './blockViews.css';

export function chipOf(node: PMNode): Chip {
  return chipFor(node.type.name, node.attrs, node.firstChild?.attrs.marker);
}

/** Container types drawn by `ContainerView` (tables by `TitledTableView`). */
const CONTAINERS = ['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'codeBlock'] as const;
/** The types that get a shell nested in another node (a nested code block stays plain). */
const NESTABLE = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock']);

export const blockViewsKey = new PluginKey('blockViews');
const openMarkersKey = new PluginKey('blockOpenMarkers');

type GetPos = () => number | undefined;


function titleStorage(editor: Editor | undefined): BlockTitleStorage | undefined {
  return (editor?.storage as unknown as Record<string, BlockTitleStorage | undefined> | undefined)?.blockTitle;
}

/** The editor owning `view` (set on its element once the editor has built the view). */
function editorOf(view: EditorView): Editor | undefined {
  return (view.dom as HTMLElement & { editor?: Editor }).editor;
}

/** The shells of each view, so that a change of the editable flag reaches every slot and chip. */
const liveShells = new WeakMap<EditorView, Set<ShellParts>>();

/**
 * Shells due for their pending-focus check, per view, and the one frame callback that runs the
 * checks in the order the shells asked: a paste of thousands of containers asks for one frame,
 * not one each.
 */
const focusChecks = new WeakMap<EditorView, { frame: number; due: [ShellParts, boolean][] }>();

function watchFocus(view: EditorView, shell: ShellParts, again: boolean) {
  let checks = focusChecks.get(view);
  if (!checks) focusChecks.set(view, (checks = { frame: 0, due: [] }));
  checks.due.push([shell, again]);
  if (checks.frame) return;
  const run = checks;
  run.frame = requestAnimationFrame(() => {
    const due = run.due;
    run.due = [];
    run.frame = 0;
    for (const [s, next] of due) s.checkPendingFocus(next);
  });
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

/** Copies the attributes `fresh` has onto `el` and drops the ones it lacks; `extra` classes stay. */
function syncAttributes(el: Element, fresh: Element, extra: string[], skip: string[] = []) {
  for (const a of [...el.attributes]) if (a.name !== 'class' && !skip.includes(a.name) && !fresh.hasAttribute(a.name)) el.removeAttribute(a.name);
  for (const a of [...fresh.attributes]) if (a.name !== 'class' && !skip.includes(a.name) && el.getAttribute(a.name) !== a.value) el.setAttribute(a.name, a.value);
  const cls = [...fresh.classList, ...extra].join(' ');
  if (el.getAttribute('class') !== cls) el.setAttribute('class', cls);
}

/** The start positions of each document's top-level blocks, learnt once per document. */
const topLevelStarts = new WeakMap<PMNode, Set<number>>();

/**
 * Whether `pos` is where a top-level block of `doc` starts (what `doc.resolve(pos).depth === 0`
 * answers for a node's own position). Resolving scans the top level up to the position, once per
 * container view: a paste of thousands of containers scanned the page that many times.
 */
function isTopLevelStart(doc: PMNode, pos: number): boolean {
  let starts = topLevelStarts.get(doc);
  if (!starts) {
    starts = new Set();
    let at = 0;
    for (let i = 0; i < doc.childCount; i++) {
      starts.add(at);
      at += doc.child(i).nodeSize;
    }
    topLevelStarts.set(doc, starts);
  }
  return starts.has(pos);
}

/** The element the node's own schema would draw, with its content hole. */
function render(node: PMNode): { dom: HTMLElement; contentDOM: HTMLElement } {
  const out = node.type.spec.toDOM!(node);
  const { dom, contentDOM } = DOMSerializer.renderSpec(document, out);
  return { dom: dom as HTMLElement, contentDOM: (contentDOM ?? dom) as HTMLElement };
}

/**
 * The live controls of a shell in use, made once and copied: the title slot, the type chip, and
 * a code block's language field and copy button.
 */
let templates: { slot: HTMLInputElement; chip: HTMLButtonElement; lang: HTMLInputElement; copy: HTMLButtonElement } | null = null;

function liveTemplates() {
  if (templates && templates.slot.ownerDocument === document) return templates;
  const slot = document.createElement('input');
  slot.className = 'board-title-slot';
  slot.placeholder = '+ title';
  slot.spellcheck = false;
  slot.autocomplete = 'off';
  const chip = document.createElement('button');
  chip.type = 'button';
  chip.className = 'block-type-chip';
  chip.contentEditable = 'false';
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
  templates = { slot, chip, lang, copy };
  return templates;
}

/** A row of a shell that is not text: drawn by its own data and style until the shell is in use. */
function staticRow(className: string): HTMLElement {
  const row = document.createElement('div');
  row.className = className;
  row.contentEditable = 'false';
  return row;
}

/** Sets or drops `el`'s data attribute `name` (camel case) only when it changes. */
function setData(el: HTMLElement, name: string, value: string | null) {
  if (value === null) {
    if (el.dataset[name] !== undefined) delete el.dataset[name];
  } else if (el.dataset[name] !== value) el.dataset[name] = value;
}

/**
 * The parts of one shell that are not text: the title row, a code block's header, the type chip
 * and a decision's state chip.
 *
 * A shell at rest holds only its title row and header, drawn from data attributes by the style
 * sheet (the title, the language, the state as text): a page of thousands of blocks carries no
 * field, button or positioned box per block. The live controls (slot, language field, copy
 * button, chips) are put into a shell while it is in use — under the pointer, holding the caret
 * or the selection, or with the focus in one of its controls — and taken out when it no longer is
 * (`ChromeHost`).
 */
export class ShellParts {
  private readonly title: HTMLElement;
  private readonly header: HTMLElement | null = null;
  private readonly decision: boolean;
  private slot: HTMLInputElement | null = null;
  private chip: HTMLButtonElement | null = null;
  private state: HTMLButtonElement | null = null;
  private lang: HTMLInputElement | null = null;
  private copy: HTMLButtonElement | null = null;
  /** Until when a shell whose control was asked for stays live without the focus (ms). */
  heldUntil = 0;
  private editing = false;
  private commitTimer: ReturnType<typeof setTimeout> | null = null;
  private copyTimer: ReturnType<typeof setTimeout> | null = null;
  private destroyed = false;
  private node: PMNode;

  constructor(
    readonly shell: HTMLElement,
    content: HTMLElement,
    node: PMNode,
    private readonly view: EditorView,
    private readonly getPos: GetPos,
  ) {
    this.node = node;
    this.decision = node.type.name === 'decisionBlock';
    this.title = staticRow('board-title');
    shell.append(this.title);
    if (node.type.name === 'codeBlock') {
      this.header = staticRow('code-block-header');
      shell.append(this.header);
    }
    shell.append(content);
    this.update(node);
    shellOf.set(shell, this);
    let shells = liveShells.get(view);
    if (!shells) liveShells.set(view, (shells = new Set()));
    shells.add(this);
    this.watchPendingFocus();
  }

  /** Whether the live controls are in the shell. */
  get live(): boolean {
    return this.slot !== null;
  }

  private editor(): Editor | undefined {
    return editorOf(this.view);
  }

  /** The block as it stands now, with its position. */
  private block(): { pos: number; node: PMNode } | null {
    const pos = this.getPos();
    if (pos === undefined) return null;
    const node = this.view.state.doc.nodeAt(pos);
    return node ? { pos, node } : null;
  }

  /** Puts the live controls into the shell. */
  attach() {
    if (this.slot || this.destroyed) return;
    const t = liveTemplates();
    this.slot = t.slot.cloneNode(true) as HTMLInputElement;
    this.wireSlot(this.slot);
    this.title.append(this.slot);
    if (this.header) {
      this.lang = t.lang.cloneNode(true) as HTMLInputElement;
      this.copy = t.copy.cloneNode(true) as HTMLButtonElement;
      this.wireHeader(this.lang, this.copy);
      this.header.append(this.lang, this.copy);
    }
    const chip = (this.chip = t.chip.cloneNode(true) as HTMLButtonElement);
    chip.addEventListener('mousedown', (e) => e.preventDefault());
    chip.addEventListener('click', () => chip.dispatchEvent(new CustomEvent('velbrin-block-actions', { bubbles: true, detail: { block: this.shell } })));
    this.shell.append(chip);
    if (this.decision) {
      const b = (this.state = document.createElement('button'));
      b.type = 'button';
      b.className = 'block-state-chip';
      b.contentEditable = 'false';
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', () => {
        const pos = this.getPos();
        if (pos !== undefined) this.editor()?.commands.toggleBlockState(pos);
      });
      this.shell.append(b);
    }
    this.shell.classList.add('chrome-on');
    chromeHosts.get(this.view)?.track(this);
    this.update(this.node);
    this.editableChanged();
  }

  /** Takes the live controls out again (a title being typed is committed first). */
  detach() {
    if (!this.slot) return;
    if (this.commitTimer && !this.destroyed) this.commit();
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = null;
    this.editing = false;
    this.title.classList.remove('is-open');
    for (const el of [this.slot, this.lang, this.copy, this.chip, this.state]) el?.remove();
    this.slot = this.lang = this.copy = this.chip = this.state = null;
    this.shell.classList.remove('chrome-on');
  }

  /** Whether the focus is in one of the live controls. */
  hasFocus(): boolean {
    const a = document.activeElement;
    return !!a && a !== document.body && this.live && this.owns(a);
  }

  update(node: PMNode) {
    this.node = node;
    const raw = typeof node.attrs.blockTitle === 'string' ? node.attrs.blockTitle : '';
    const title = raw.trim();
    setData(this.shell, 'blockTitle', title || null);
    setData(this.title, 'title', title || null);
    this.shell.classList.toggle('has-title', title !== '');
    const chip = chipOf(node);
    setData(this.shell, 'chip', chip.text || null);
    if (this.header) {
      const language = typeof node.attrs.language === 'string' ? node.attrs.language : '';
      setData(this.header, 'language', language || null);
    }
    if (this.decision) {
      const state = node.attrs.blockState === 'superseded' ? 'superseded' : 'standing';
      setData(this.shell, 'blockState', state);
      setData(this.title, 'state', state);
    }
    if (!this.slot) return;
    if (!this.editing && this.slot.value !== raw) this.slot.value = raw;
    if (this.chip) {
      if (this.chip.textContent !== chip.text) this.chip.textContent = chip.text;
      if (this.chip.dataset.family !== chip.family) this.chip.dataset.family = chip.family;
      this.chip.hidden = chip.text === '';
    }
    if (this.lang && document.activeElement !== this.lang) {
      const value = typeof node.attrs.language === 'string' ? node.attrs.language : '';
      if (this.lang.value !== value) this.lang.value = value;
    }
    if (this.state) this.labelState();
  }

  editableChanged() {
    const off = !this.view.editable;
    if (this.slot && this.slot.disabled !== off) this.slot.disabled = off;
    if (this.lang && this.lang.disabled !== off) this.lang.disabled = off;
    if (this.state) this.labelState();
  }

  private labelState() {
    const b = this.state!;
    const state = this.shell.dataset.blockState ?? 'standing';
    const next = state === 'standing' ? 'superseded' : 'standing';
    const label = this.view.editable ? `decision ${state}. mark ${next}` : `decision ${state}`;
    if (b.textContent !== state) b.textContent = state;
    if (b.dataset.state !== state) b.dataset.state = state;
    if (b.getAttribute('aria-label') !== label) b.setAttribute('aria-label', label);
  }

  /** Whether `target` lies in a part that is not text. */
  owns(target: Node | null): boolean {
    if (!target) return false;
    return this.title.contains(target) || !!this.header?.contains(target) || !!this.chip?.contains(target) || !!this.state?.contains(target);
  }

  /** The title slot, put in first when the shell is at rest (kept live for a moment). */
  liveSlot(): HTMLInputElement | null {
    if (!this.slot) {
      this.heldUntil = performance.now() + 1000;
      this.attach();
    }
    return this.slot;
  }

  /** Edit mode: the slot takes the focus on the next frame, with the caret at `column` or its end. */
  focusSlot(column?: number): boolean {
    const slot = this.liveSlot();
    if (!slot || slot.disabled) return false;
    requestAnimationFrame(() => {
      if (slot === this.slot) enterTitleSlot(slot, column);
    });
    return true;
  }

  /**
   * A block whose slot was asked for before its view existed (`pendingFocusPos`) takes the
   * focus: checked on the first frame after the view is made and once more on the next.
   */
  private watchPendingFocus() {
    watchFocus(this.view, this, true);
  }

  /** The check of `watchPendingFocus` on one frame; `again` asks for the next frame's too. */
  checkPendingFocus(again: boolean) {
    if (this.destroyed) return;
    const storage = titleStorage(this.editor());
    if (!storage || storage.pendingFocusPos === null) return;
    if (this.getPos() === storage.pendingFocusPos) {
      storage.pendingFocusPos = null;
      this.focusSlot();
    } else if (again) watchFocus(this.view, this, false);
  }

  /** Adds the title change (if any) to `tr`; answers the block. */
  private commitInto(tr: Transaction): { pos: number; node: PMNode } | null {
    if (this.commitTimer) clearTimeout(this.commitTimer);
    this.commitTimer = null;
    const b = this.block();
    if (!b || !this.slot) return b;
    const next = this.slot.value.trim() || null;
    if (this.view.editable && (b.node.attrs.blockTitle ?? null) !== next) tr.setNodeAttribute(b.pos, 'blockTitle', next);
    return b;
  }

  private commit() {
    const tr = this.view.state.tr;
    this.commitInto(tr);
    if (tr.docChanged) this.view.dispatch(tr);
  }

  /** Leaves the slot: the title change and the caret move go in one transaction. */
  private leave(place: (tr: Transaction, b: { pos: number; node: PMNode }) => void) {
    this.editing = false;
    const tr = this.view.state.tr;
    const b = this.commitInto(tr);
    if (b) place(tr, b);
    this.view.dispatch(tr.scrollIntoView());
    this.view.focus();
  }

  private wireSlot(input: HTMLInputElement) {
    input.addEventListener('focus', () => (this.editing = true));
    input.addEventListener('mousedown', (e) => {
      this.editing = true;
      e.stopPropagation();
    });
    input.addEventListener('input', () => {
      this.editing = true;
      if (this.commitTimer) clearTimeout(this.commitTimer);
      this.commitTimer = setTimeout(() => this.commit(), 120);
    });
    input.addEventListener('blur', () => {
      input.parentElement?.classList.remove('is-open');
      this.editing = false;
      this.commit();
      this.update(this.node);
    });
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.isComposing) return;
      const plain = !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey;
      if ((e.key === 'Enter' || e.key === 'ArrowDown') && plain) {
        e.preventDefault();
        this.leave((tr, b) => {
          const target = firstTextTarget(tr.doc.nodeAt(b.pos) ?? b.node, b.pos);
          if (target > 0) tr.setSelection(TextSelection.create(tr.doc, target));
        });
      } else if (e.key === 'ArrowUp' && plain) {
        e.preventDefault();
        this.leave((tr, b) => {
          if (b.pos === 0) {
            tr.insert(0, this.view.state.schema.nodes.paragraph.create());
            tr.setSelection(TextSelection.create(tr.doc, 1));
          } else {
            tr.setSelection(Selection.near(tr.doc.resolve(b.pos), -1));
          }
        });
      } else if (e.key === 'Escape') {
        e.preventDefault();
        input.blur();
        this.view.focus();
      } else if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && e.altKey && !e.shiftKey && !e.ctrlKey && !e.metaKey) {
        e.preventDefault();
        const column = input.selectionStart ?? input.value.length;
        this.commit();
        const b = this.block();
        const editor = this.editor();
        const moved = b && editor ? moveBlockAt(editor, b.pos, e.key === 'ArrowUp' ? 'up' : 'down') : null;
        if (moved !== null && editor) {
          this.editing = false;
          focusTitleSlot(editor, moved, column);
        }
      }
    });
  }

  /** The language field and the copy button of a code block's header. */
  private wireHeader(lang: HTMLInputElement, copy: HTMLButtonElement) {
    lang.addEventListener('keydown', (e) => e.stopPropagation());
    lang.addEventListener('input', () => {
      const b = this.block();
      if (!b || !this.view.editable) return;
      const next = lang.value.trim() || null;
      if ((b.node.attrs.language ?? null) !== next) this.view.dispatch(this.view.state.tr.setNodeAttribute(b.pos, 'language', next));
    });
    lang.addEventListener('blur', () => this.update(this.node));
    copy.addEventListener('mousedown', (e) => e.preventDefault());
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(this.node.textContent);
      } catch {
        return; // nothing was copied: the button stays as it is
      }
      copy.textContent = 'copied';
      copy.classList.add('copied');
      if (this.copyTimer) clearTimeout(this.copyTimer);
      this.copyTimer = setTimeout(() => {
        copy.textContent = 'copy';
        copy.classList.remove('copied');
      }, 1200);
    });
  }

  destroy() {
    // destroyed inside the editor's redraw: nothing may be dispatched from here
    if (this.commitTimer) clearTimeout(this.commitTimer);
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.commitTimer = null;
    this.destroyed = true;
    liveShells.get(this.view)?.delete(this);
    chromeHosts.get(this.view)?.forget(this);
  }
}

/** The shell parts of each shell element. */
const shellOf = new WeakMap<Element, ShellParts>();

/** The parts of the top-level shell at `pos`, if a shell stands there. */
export function shellAt(view: EditorView, pos: number): ShellParts | null {
  const dom = view.nodeDOM(pos);
  return dom instanceof HTMLElement ? (shellOf.get(dom) ?? null) : null;
}

/** The title slot of the shell at `pos`, put in when the shell is at rest; null without a shell. */
export function titleSlotOf(view: EditorView, pos: number): HTMLInputElement | null {
  return shellAt(view, pos)?.liveSlot() ?? null;
}

/** Whether `el` is a shell that has a title slot (live or at rest). */
export function isTitledShell(el: Element | null): boolean {
  return !!el && shellOf.has(el);
}

const chromeHosts = new WeakMap<EditorView, ChromeHost>();

/**
 * Decides which shells of a view are in use and keeps their live controls in them: the shell
 * under the pointer, the shells holding the ends of the selection, and shells with the focus in
 * one of their controls (or whose slot was just asked for). Every other shell is at rest.
 */
class ChromeHost {
  private hover: ShellParts | null = null;
  private live = new Set<ShellParts>();
  private frame = 0;

  constructor(private readonly view: EditorView) {
    chromeHosts.set(view, this);
    view.dom.addEventListener('mouseover', this.onOver);
    view.dom.addEventListener('mouseleave', this.onLeave);
    view.dom.addEventListener('focusout', this.onFocusOut);
    view.dom.addEventListener('focusin', this.onFocusIn);
  }

  private topShell(target: EventTarget | null): ShellParts | null {
    let el = target instanceof Element ? target : null;
    while (el && el.parentElement !== this.view.dom) el = el.parentElement;
    return el ? (shellOf.get(el) ?? null) : null;
  }

  private onOver = (e: MouseEvent) => {
    const s = this.topShell(e.target);
    if (s === this.hover) return;
    this.hover = s;
    this.refresh();
  };

  private onLeave = () => {
    if (!this.hover) return;
    this.hover = null;
    this.refresh();
  };

  private onFocusIn = (e: FocusEvent) => {
    this.topShell(e.target)?.attach();
  };

  /** The focus leaving a control may leave its shell unused. */
  private onFocusOut = () => this.refresh();

  private caretShells(): ShellParts[] {
    const sel = this.view.state.selection;
    const out: ShellParts[] = [];
    for (const $p of [sel.$from, sel.$to]) {
      const pos = $p.depth >= 1 ? $p.before(1) : sel instanceof NodeSelection && $p === sel.$from ? sel.from : -1;
      if (pos < 0) continue;
      const s = shellAt(this.view, pos);
      if (s && !out.includes(s)) out.push(s);
    }
    return out;
  }

  private wanted(): Set<ShellParts> {
    const want = new Set<ShellParts>(this.caretShells());
    if (this.hover) want.add(this.hover);
    const now = performance.now();
    for (const s of this.live) if (s.heldUntil > now || s.hasFocus()) want.add(s);
    return want;
  }

  /**
   * Puts the live controls into the shells in use at once; takes them out of the others on the
   * next frame, once the focus has landed (a Tab from a shell's slot to its chip blurs the slot
   * first, and a title committed on that blur must not take the chip away from under it).
   */
  refresh() {
    for (const s of this.wanted()) {
      s.attach();
      this.live.add(s);
    }
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      const want = this.wanted();
      for (const s of this.live) if (!want.has(s)) s.detach();
      this.live = want;
    });
  }

  /** A shell made live from outside (a slot asked for, the focus coming in). */
  track(s: ShellParts) {
    this.live.add(s);
  }

  forget(s: ShellParts) {
    this.live.delete(s);
    if (this.hover === s) this.hover = null;
  }

  destroy() {
    if (this.frame) cancelAnimationFrame(this.frame);
    this.view.dom.removeEventListener('mouseover', this.onOver);
    this.view.dom.removeEventListener('mouseleave', this.onLeave);
    this.view.dom.removeEventListener('focusout', this.onFocusOut);
    this.view.dom.removeEventListener('focusin', this.onFocusIn);
    chromeHosts.delete(this.view);
  }
}

/**
 * A list, blockquote, q&a, recipe, decision or code block. At the top level: the shell with its
 * parts; nested (lists, blockquotes, q&a, recipes, decisions): a plain division around the
 * content element; a nested code block is drawn as the schema draws it.
 */
class ContainerView implements NodeView {
  dom: HTMLElement;
  contentDOM: HTMLElement;
  private content: HTMLElement;
  private parts: ShellParts | null = null;
  private readonly extra: string[];

  constructor(
    private node: PMNode,
    view: EditorView,
    getPos: GetPos,
  ) {
    const name = node.type.name;
    const pos = getPos();
    const top = pos !== undefined && isTopLevelStart(view.state.doc, pos);
    const { dom, contentDOM } = render(node);
    this.content = dom;
    this.contentDOM = contentDOM;
    this.extra = top || NESTABLE.has(name) ? ['board-content'] : [];
    for (const c of this.extra) dom.classList.add(c);
    if (top) {
      const code = name === 'codeBlock';
      this.dom = document.createElement('div');
      this.dom.className = code ? 'block-shell code-block-wrap' : 'block-shell';
      this.dom.dataset.type = code ? 'code-block' : name;
      this.dom.dataset.board = name;
      this.parts = new ShellParts(this.dom, dom, node, view, getPos);
    } else if (NESTABLE.has(name)) {
      this.dom = document.createElement('div');
      this.dom.className = 'board-nested';
      this.dom.dataset.board = name;
      this.dom.append(dom);
    } else {
      this.dom = dom;
    }
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    if (node.attrs !== this.node.attrs && !node.hasMarkup(this.node.type, this.node.attrs)) {
      const fresh = render(node);
      syncAttributes(this.content, fresh.dom, this.extra);
      if (fresh.contentDOM !== fresh.dom) syncAttributes(this.contentDOM, fresh.contentDOM, []);
    }
    this.node = node;
    this.parts?.update(node);
    return true;
  }

  /** Presses, keys and typing in the slot, the header and the chips are theirs alone. */
  stopEvent(event: Event): boolean {
    return !!this.parts && this.parts.owns(event.target as Node | null);
  }

  /** Only the content is text: changes to the shell, slot, header and chips are no edits. */
  ignoreMutation(m: ViewMutationRecord): boolean {
    if (m.type === 'selection') return !!this.parts && this.parts.owns(m.target);
    return !this.contentDOM.contains(m.target);
  }

  destroy() {
    this.parts?.destroy();
  }
}

/**
 * The table view of the table extension inside a shell: title slot before the table, type chip
 * after it. The table extension builds it without a position, so the position is read from
 * the view's element when needed.
 */
export class TitledTableView extends TableView {
  private parts: ShellParts | null = null;
  private readonly view: EditorView | undefined;

  constructor(node: PMNode, cellMinWidth: number, view?: EditorView, attrs?: Record<string, unknown>) {
    super(node, cellMinWidth, view, attrs);
    this.view = view;
    if (!view) return;
    const wrapper = this.dom;
    const shell = document.createElement('div');
    shell.className = 'block-shell';
    shell.dataset.type = 'table';
    shell.dataset.board = 'table';
    this.dom = shell;
    const getPos = () => {
      if (!shell.isConnected) return undefined;
      try {
        return view.posAtDOM(shell, 0) - 1;
      } catch {
        return undefined;
      }
    };
    this.parts = new ShellParts(shell, wrapper, node, view, getPos);
    wrapper.classList.add('board-content');
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    if (!node.sameMarkup(this.node)) {
      const fresh = render(node).dom;
      const table = fresh.tagName === 'TABLE' ? fresh : fresh.querySelector('table');
      if (table) syncAttributes(this.table, table, [], ['style']);
    }
    this.node = node;
    updateColumns(node, this.colgroup, this.table, this.cellMinWidth);
    this.parts?.update(node);
    return true;
  }

  stopEvent(event: Event): boolean {
    return !!this.parts && this.parts.owns(event.target as Node | null);
  }

  ignoreMutation(m: ViewMutationRecord): boolean {
    if (this.parts?.owns(m.target)) return true;
    if (m.type === 'selection') return false;
    return !this.contentDOM.contains(m.target) || super.ignoreMutation(m);
  }

  destroy() {
    this.parts?.destroy();
  }
}

/**
 * A list item: the element the schema draws (data-marker, data-pin-id, and for a task item
 * data-checked with its checkbox in a label before the content). The checkbox is not text:
 * pressing it leaves the caret where it is and clicking it flips the item's `checked`. A change
 * of the marker to or from "task" redraws the item, which adds or removes the checkbox.
 */
class ListItemView implements NodeView {
  dom: HTMLElement;
  contentDOM: HTMLElement;
  private readonly box: HTMLInputElement | null;
  private readonly label: HTMLElement | null;

  constructor(
    private node: PMNode,
    private readonly view: EditorView,
    private readonly getPos: GetPos,
  ) {
    const { dom, contentDOM } = render(node);
    this.dom = dom;
    this.contentDOM = contentDOM;
    this.label = node.attrs.marker === 'task' ? dom.querySelector(':scope > label') : null;
    this.box = this.label?.querySelector('input') ?? null;
    if (!this.label || !this.box) return;
    this.box.tabIndex = -1;
    this.box.checked = !!node.attrs.checked;
    // The box only shows the state: a press keeps the caret and the focus where they are (a
    // label would otherwise hand the focus to its input) and a click toggles the node itself.
    this.label.addEventListener('mousedown', (e) => e.preventDefault());
    this.label.addEventListener('click', (e) => {
      e.preventDefault();
      this.toggle();
    });
  }

  private toggle() {
    const pos = this.getPos();
    const node = pos === undefined ? null : this.view.state.doc.nodeAt(pos);
    if (!this.view.editable || pos === undefined || !node || node.type.name !== 'listItem') return;
    this.view.dispatch(this.view.state.tr.setNodeAttribute(pos, 'checked', !node.attrs.checked));
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    if ((node.attrs.marker === 'task') !== (this.node.attrs.marker === 'task')) return false;
    if (!node.hasMarkup(this.node.type, this.node.attrs)) syncAttributes(this.dom, render(node).dom, []);
    if (this.box && this.box.checked !== !!node.attrs.checked) this.box.checked = !!node.attrs.checked;
    this.node = node;
    return true;
  }

  stopEvent(event: Event): boolean {
    return !!this.label && this.label.contains(event.target as Node | null);
  }

  ignoreMutation(m: ViewMutationRecord): boolean {
    if (m.type === 'selection') return !!this.label && this.label.contains(m.target);
    return !this.contentDOM.contains(m.target);
  }
}

/**
 * Every `qaPair` whose question has text and whose answer is empty shows "open" at its end.
 * The markers are kept per top-level block and redone only for the blocks a change replaced.
 */
function openMarkers(node: PMNode, pos: number, out: Decoration[]) {
  if (node.isTextblock || node.isLeaf) return;
  node.descendants((n, p) => {
    if (n.type.name !== 'qaPair') return !n.isTextblock;
    const at = pos + 1 + p;
    if (n.childCount === 2 && n.child(0).textContent.trim() !== '' && n.child(1).content.size === 0) {
      out.push(
        Decoration.widget(at + n.nodeSize - 1, () => {
          const s = document.createElement('span');
          s.className = 'block-state-chip block-state-open';
          s.dataset.state = 'open';
          s.contentEditable = 'false';
          s.textContent = 'open';
          return s;
        }, { side: 1, key: 'open', owner: node }),
      );
    }
    return false;
  });
}

/**
 * The span of the new document that the transaction's steps wrote, each step's span mapped
 * through the steps after it (a deletion is a span of no width); null for a transaction without
 * steps.
 */
export function stepRange(tr: Transaction): { from: number; to: number } | null {
  let from = Infinity;
  let to = -Infinity;
  tr.mapping.maps.forEach((map, i) => {
    const rest = tr.mapping.slice(i + 1);
    map.forEach((_oldFrom, _oldTo, newFrom, newTo) => {
      from = Math.min(from, rest.map(newFrom, -1));
      to = Math.max(to, rest.map(newTo, 1));
    });
  });
  return from > to ? null : { from, to };
}

/**
 * The top-level blocks of the transaction's document around every range its steps replaced (a
 * block either side too), found from the step maps: a key typed in a long page visits a
 * handful of blocks, not all of them.
 */
export function touchedBlocks(tr: Transaction): { node: PMNode; pos: number }[] {
  const range = stepRange(tr);
  const out: { node: PMNode; pos: number }[] = [];
  if (!range) return out;
  const { from, to } = range;
  const size = tr.doc.content.size;
  tr.doc.nodesBetween(Math.max(0, from - 1), Math.min(size, to + 1), (node, pos) => {
    out.push({ node, pos });
    return false;
  });
  return out;
}

const hasQa = (schema: import('@tiptap/pm/model').Schema) => !!schema.nodes.qaPair;

export const BlockViews = Extension.create({
  name: 'blockViews',
  addProseMirrorPlugins() {
    const views: Record<string, (node: PMNode, view: EditorView, getPos: GetPos) => NodeView> = {};
    for (const name of CONTAINERS) views[name] = (node, view, getPos) => new ContainerView(node, view, getPos);
    views.listItem = (node, view, getPos) => new ListItemView(node, view, getPos);
    return [
      new Plugin({
        key: blockViewsKey,
        props: { nodeViews: views },
        view: (view) => {
          let editable = view.editable;
          const host = new ChromeHost(view);
          host.refresh();
          return {
            update: (v, prev) => {
              if (v.state.doc !== prev.doc || !v.state.selection.eq(prev.selection)) host.refresh();
              if (v.editable === editable) return;
              editable = v.editable;
              for (const s of liveShells.get(v) ?? []) s.editableChanged();
            },
            destroy: () => host.destroy(),
          };
        },
      }),
      new Plugin({
        key: openMarkersKey,
        state: {
          init: (_c, state) => {
            if (!hasQa(state.schema)) return DecorationSet.empty;
            const out: Decoration[] = [];
            state.doc.forEach((n, pos) => openMarkers(n, pos, out));
            return DecorationSet.create(state.doc, out);
          },
          apply: (tr, old: DecorationSet) => {
            if (!tr.docChanged || !hasQa(tr.doc.type.schema)) return old;
            const fresh = touchedBlocks(tr);
            let set = old.map(tr.mapping, tr.doc);
            if (fresh.length === 0) return set;
            const out: Decoration[] = [];
            for (const { node, pos } of fresh) {
              const stale = set.find(pos, pos + node.nodeSize);
              if (stale.length) set = set.remove(stale);
              openMarkers(node, pos, out);
            }
            return out.length ? set.add(tr.doc, out) : set;
          },
        },
        props: { decorations: (state) => openMarkersKey.getState(state) },
      }),
    ];
  },
});
