// The "/" block menu: a list of block kinds grouped by section, filtered by the typed text, and
// a size grid for tables. Runs only in an editable editor and never inside code.

import { Extension, type Editor, type Range } from '@tiptap/core';
import { Plugin, PluginKey, TextSelection, type EditorState } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';
import Suggestion, { exitSuggestion, type SuggestionProps, type SuggestionKeyDownProps } from '@tiptap/suggestion';
import { floatingList, type FloatingList } from './menuList';
import type { Rect } from '../controls/placement';
import { chooseAndAttach, type Notify } from './attachFiles';
import type { BlockTitleStorage } from './blockKeys';

export interface SlashItem {
  title: string;
  description: string;
  section: string;
  shortcut?: string;
}

export const SLASH_ITEMS: SlashItem[] = [
  { title: 'heading 1', description: 'page title', section: 'structure', shortcut: '#' },
  { title: 'heading 2', description: 'section heading', section: 'structure', shortcut: '##' },
  { title: 'heading 3', description: 'sub-section', section: 'structure', shortcut: '###' },
  { title: 'task', description: 'checkbox', section: 'lists', shortcut: '[ ]' },
  { title: 'bullet', description: 'unordered', section: 'lists', shortcut: '-' },
  { title: 'numbered', description: 'ordered', section: 'lists', shortcut: '1.' },
  { title: 'text', description: 'remove marker', section: 'structure' },
  { title: 'strikethrough', description: "cross out, don't delete", section: 'inline & code', shortcut: '~~' },
  { title: 'code', description: 'inline monospace', section: 'inline & code', shortcut: '`' },
  { title: 'code block', description: 'fenced snippet', section: 'inline & code', shortcut: '```' },
  { title: 'table', description: 'rows × cols', section: 'velbrin blocks' },
  { title: 'outline', description: 'structure your thinking', section: 'velbrin blocks' },
  { title: 'recipe', description: 'given · do · result', section: 'velbrin blocks' },
  { title: 'decision', description: 'considered · chose · because', section: 'velbrin blocks' },
  { title: 'chart', description: 'visual diagram', section: 'velbrin blocks' },
  { title: 'q&a', description: 'question and answer', section: 'velbrin blocks' },
  { title: 'blockquote', description: 'quoted text', section: 'inline & code', shortcut: '>' },
  { title: 'divider', description: 'horizontal line', section: 'inline & code', shortcut: '---' },
  { title: 'image', description: 'insert local image', section: 'velbrin blocks' },
  { title: 'file', description: 'attach a file', section: 'velbrin blocks' },
];

const LINE_OPENING = new Set(['task', 'bullet', 'numbered', 'code block', 'table', 'outline', 'recipe', 'decision', 'chart', 'q&a', 'blockquote', 'divider', 'image', 'file']);
const LEADING_OK = new Set(['paragraph', 'heading', 'list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'codeBlock', 'table']);
const TITLED = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table']);

/** The items whose title holds the query (case ignored), grouped by section in list order. */
export function filterSlashItems(query: string): SlashItem[] {
  const q = query.toLowerCase();
  const hits = SLASH_ITEMS.filter((i) => i.title.toLowerCase().includes(q));
  const order: string[] = [];
  for (const h of hits) if (!order.includes(h.section)) order.push(h.section);
  return order.flatMap((s) => hits.filter((h) => h.section === s));
}

/** Where a "/" or "@" may open: an editable editor, outside code, trigger not in inline code. */
export function menuAllowed(editor: Editor, state: EditorState, range: Range): boolean {
  if (!editor.isEditable) return false;
  const $from = state.doc.resolve(range.from);
  if ($from.parent.type.name === 'codeBlock') return false;
  const code = state.schema.marks.code;
  return !(code && state.doc.rangeHasMark(range.from, Math.min(range.from + 1, state.doc.content.size), code));
}

/**
 * The suggestion plugin without its decoration of the trigger and query. That decoration wraps
 * the typed "/" in a span of its own, so the key that opens a menu makes the view draw the line
 * again and set the page's selection anew, which on a long page costs more than the rest of the
 * key and the menu together; nothing here styles or reads it (the menus are placed against the
 * trigger's own position).
 */
export function withoutDecoration(plugin: Plugin): Plugin {
  return new Plugin({ ...plugin.spec, props: { ...plugin.spec.props, decorations: undefined } });
}

/** The rectangle of the character at `pos` (the trigger): where a menu is placed. */
export function triggerRect(view: EditorView, pos: number): Rect | null {
  try {
    const { left, top, bottom } = view.coordsAtPos(pos, 1);
    return { left, top, right: left, bottom, width: 0, height: bottom - top };
  } catch {
    return null;
  }
}

export interface SlashOptions {
  floatingMenu: boolean;
  notify: Notify | null;
  /** Opens the chart builder; without one the item says it is not available. */
  onChart: (() => void) | null;
}

export interface SlashStorage {
  tableGridActive: boolean;
  exitTableGrid: () => void;
  query: string | null;
}

export interface SlashChoice {
  item: SlashItem;
  size?: { rows: number; cols: number };
}

export const slashKey = new PluginKey('slashCommands');

function leadingLine(editor: Editor) {
  const { state } = editor;
  const first = state.doc.firstChild;
  if (first && !LEADING_OK.has(first.type.name)) {
    editor.view.dispatch(state.tr.insert(0, state.schema.nodes.paragraph.create()));
  }
}

function titleFocus(editor: Editor) {
  const $f = editor.state.selection.$from;
  if ($f.depth < 1) return;
  if (!TITLED.has($f.node(1).type.name)) return;
  const storage = (editor.storage as unknown as Record<string, unknown>).blockTitle as BlockTitleStorage | undefined;
  if (storage) storage.pendingFocusPos = $f.before(1);
}

/** Puts `json` in place of an empty top-level paragraph holding the caret, else at the caret. */
function insertStructured(editor: Editor, json: object) {
  const { state } = editor;
  const $f = state.selection.$from;
  const node = state.schema.nodeFromJSON(json);
  const tr = state.tr;
  let at: number;
  if ($f.depth === 1 && $f.parent.type.name === 'paragraph' && $f.parent.content.size === 0) {
    at = $f.before(1);
    tr.replaceWith(at, $f.after(1), node);
  } else {
    at = $f.depth >= 1 ? $f.after(1) : $f.pos;
    tr.insert(at, node);
  }
  tr.setSelection(TextSelection.near(tr.doc.resolve(at + 1)));
  editor.view.dispatch(tr.scrollIntoView());
}

const P = { type: 'paragraph' };
const item = (marker: string) => ({ type: 'listItem', attrs: { marker, checked: false }, content: [P] });

/** Runs a slash item at `range` (the trigger and query). */
export function runSlashItem(editor: Editor, range: Range, choice: SlashChoice, opts: SlashOptions) {
  if (!editor.isEditable) return;
  const { item: it } = choice;
  editor.chain().focus().deleteRange(range).run();
  let opened = false;
  const $f = editor.state.selection.$from;
  if (LINE_OPENING.has(it.title) && $f.depth === 1 && $f.parent.isTextblock && $f.parent.content.size > 0) {
    const after = $f.after(1);
    const tr = editor.state.tr.insert(after, editor.schema.nodes.paragraph.create());
    tr.setSelection(TextSelection.create(tr.doc, after + 1));
    editor.view.dispatch(tr);
    opened = true;
  }
  const c = () => editor.chain().focus();
  const afterBlock = () => {
    leadingLine(editor);
    titleFocus(editor);
  };
  switch (it.title) {
    case 'heading 1':
    case 'heading 2':
    case 'heading 3':
      c().setNode('heading', { level: Number(it.title.slice(-1)) }).run();
      break;
    case 'task':
    case 'bullet':
    case 'numbered':
      editor.commands.setMarker(it.title === 'numbered' ? 'ordered' : it.title);
      afterBlock();
      break;
    case 'text':
      editor.commands.setMarker('plain');
      break;
    case 'strikethrough':
      c().toggleStrike().run();
      break;
    case 'code':
      c().toggleCode().run();
      break;
    case 'code block':
      c().setNode('codeBlock').run();
      leadingLine(editor);
      break;
    case 'table': {
      const size = choice.size ?? { rows: 3, cols: 3 };
      c().insertTable({ rows: size.rows, cols: size.cols, withHeaderRow: true }).run();
      afterBlock();
      break;
    }
    case 'outline':
      c().toggleBlockquote().run();
      afterBlock();
      break;
    case 'blockquote':
      c().wrapIn('blockquote').run();
      leadingLine(editor);
      break;
    case 'recipe':
      insertStructured(editor, { type: 'recipeBlock', content: [P, { type: 'list', content: [item('ordered')] }, P] });
      afterBlock();
      break;
    case 'decision':
      insertStructured(editor, { type: 'decisionBlock', content: [{ type: 'list', content: [item('bullet')] }, P, P] });
      afterBlock();
      break;
    case 'q&a':
      insertStructured(editor, { type: 'qaBlock', content: [{ type: 'qaPair', content: [P, P] }] });
      afterBlock();
      break;
    case 'divider':
      c().setHorizontalRule().run();
      leadingLine(editor);
      break;
    case 'chart':
      if (opts.onChart) opts.onChart();
      else if (editor.can().openChartBuilder?.({ mode: 'create' })) editor.commands.openChartBuilder({ mode: 'create' });
      else opts.notify?.("the chart builder isn't available here yet");
      break;
    case 'image':
    case 'file':
      chooseAndAttach(editor, it.title, opened, opts.notify);
      break;
  }
}

/** The table size grid: its side, the cell it starts on, and the size a chosen cell gives. */
export const TABLE_GRID = 6;
export const DEFAULT_TABLE_CELL = { row: 2, col: 2 };
export function tableSize(cell: { row: number; col: number }): { rows: number; cols: number } {
  // a table keeps its header row and at least one row under it
  return { rows: Math.min(TABLE_GRID, Math.max(2, cell.row + 1)), cols: Math.min(TABLE_GRID, Math.max(1, cell.col + 1)) };
}
const GRID = TABLE_GRID;

class SlashMenu {
  list: FloatingList | null = null;
  items: SlashItem[] = [];
  selected = 0;
  grid = false;
  cell = { ...DEFAULT_TABLE_CELL };
  props: SuggestionProps<SlashItem, SlashChoice> | null = null;
  unfollow: (() => void) | null = null;
  /** The query and trigger position the list was last drawn for. */
  shown: string | null = null;

  constructor(
    private editor: Editor,
    private storage: SlashStorage,
  ) {}

  start(props: SuggestionProps<SlashItem, SlashChoice>) {
    this.list = floatingList('slash-command-menu', 'blocks', this.editor.view.dom, 'slash-command-row', (i) => this.choose(i));
    this.update(props);
    // placed once the rows are in, and kept in place on scroll and resize; each typed letter
    // places it again
    this.unfollow = this.list.follow(
      () => (this.props ? triggerRect(this.editor.view, this.props.range.from) : null),
      () => exitSuggestion(this.editor.view, slashKey),
    );
  }

  update(props: SuggestionProps<SlashItem, SlashChoice>) {
    this.props = props;
    this.storage.query = props.query;
    // The plugin hands every query over twice, first without its items while it asks for them;
    // the items are this menu's own filter of the query, so the list is drawn once for each.
    const shown = `${props.range.from}:${props.query}`;
    if (shown === this.shown) return;
    this.shown = shown;
    const before = this.items.map((i) => i.title).join('|');
    this.items = filterSlashItems(props.query);
    if (before !== this.items.map((i) => i.title).join('|')) this.selected = 0;
    this.draw();
  }

  draw(reveal = false) {
    const list = this.list;
    if (!list) return;
    if (this.grid) return this.drawGrid();
    list.el.classList.remove('table-grid');
    list.draw(
      this.items.map((i) => ({
        section: i.section,
        parts: [
          ['slash-command-title', i.title],
          ['slash-command-desc', i.description],
          ...(i.shortcut ? ([['slash-shortcut', i.shortcut]] as [string, string][]) : []),
        ],
      })),
      this.selected,
      'no matches',
      'slash-section-header',
      reveal,
    );
    // the first placing comes once the menu follows its trigger, right after the first drawing
    if (this.unfollow && this.props) list.place(triggerRect(this.editor.view, this.props.range.from));
  }

  drawGrid() {
    const el = this.list!.el;
    el.classList.add('table-grid');
    el.replaceChildren();
    this.editor.view.dom.removeAttribute('aria-activedescendant');
    const back = document.createElement('button');
    back.type = 'button';
    back.className = 'table-grid-back';
    back.textContent = '‹ table';
    back.addEventListener('click', () => this.exitGrid());
    const grid = document.createElement('div');
    grid.setAttribute('role', 'grid');
    grid.setAttribute('aria-label', 'table size');
    grid.className = 'table-grid-cells';
    for (let r = 0; r < GRID; r++) {
      const row = document.createElement('div');
      row.setAttribute('role', 'row');
      for (let c = 0; c < GRID; c++) {
        const cell = document.createElement('div');
        cell.setAttribute('role', 'gridcell');
        cell.setAttribute('aria-label', `${c + 1} by ${r + 1}`);
        cell.className = `table-grid-cell${r <= this.cell.row && c <= this.cell.col ? ' in-range' : ''}`;
        cell.addEventListener('mouseenter', () => {
          this.cell = { row: r, col: c };
          this.drawGrid();
        });
        cell.addEventListener('click', () => {
          this.cell = { row: r, col: c };
          this.commitGrid();
        });
        row.appendChild(cell);
      }
      grid.appendChild(row);
    }
    const caption = document.createElement('div');
    caption.className = 'table-grid-caption';
    caption.setAttribute('aria-live', 'polite');
    caption.textContent = `${this.cell.col + 1} × ${this.cell.row + 1}`;
    el.setAttribute('role', 'dialog');
    el.append(back, grid, caption);
  }

  exitGrid() {
    this.grid = false;
    this.storage.tableGridActive = false;
    this.list?.el.setAttribute('role', 'listbox');
    this.draw();
  }

  commitGrid() {
    const table = SLASH_ITEMS.find((i) => i.title === 'table')!;
    this.props?.command({ item: table, size: tableSize(this.cell) });
  }

  choose(i: number) {
    const it = this.items[i];
    if (!it || !this.props) return;
    if (it.title === 'table') {
      this.grid = true;
      this.storage.tableGridActive = true;
      this.cell = { ...DEFAULT_TABLE_CELL };
      this.drawGrid();
      return;
    }
    this.props.command({ item: it });
  }

  key({ event }: SuggestionKeyDownProps): boolean {
    if (this.grid) {
      const move: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
      if (event.key === 'Escape') this.exitGrid();
      else if (event.key === 'Enter') this.commitGrid();
      else if (move[event.key]) {
        const [dr, dc] = move[event.key];
        this.cell = { row: Math.min(GRID - 1, Math.max(0, this.cell.row + dr)), col: Math.min(GRID - 1, Math.max(0, this.cell.col + dc)) };
        this.drawGrid();
      }
      return true;
    }
    const n = this.items.length;
    if (event.key === 'ArrowDown' && n) {
      this.selected = (this.selected + 1) % n;
      this.draw(true);
      return true;
    }
    if (event.key === 'ArrowUp' && n) {
      this.selected = (this.selected - 1 + n) % n;
      this.draw(true);
      return true;
    }
    if (event.key === 'Enter') {
      if (n) this.choose(this.selected);
      return true;
    }
    if (event.key === 'Escape') {
      exitSuggestion(this.editor.view, slashKey);
      return true;
    }
    return false;
  }

  exit() {
    this.storage.query = null;
    this.storage.tableGridActive = false;
    this.grid = false;
    this.unfollow?.();
    this.unfollow = null;
    this.list?.destroy();
    this.list = null;
    this.props = null;
  }
}

export const SlashCommands = Extension.create<SlashOptions, SlashStorage>({
  name: 'slashCommands',
  priority: 1000,
  addOptions: () => ({ floatingMenu: true, notify: null, onChart: null }),
  addStorage: () => ({ tableGridActive: false, exitTableGrid: () => {}, query: null }),
  addKeyboardShortcuts() {
    return {
      Escape: () => {
        if (!this.storage.tableGridActive) return false;
        this.storage.exitTableGrid();
        return true;
      },
    };
  },
  addProseMirrorPlugins() {
    const editor = this.editor;
    const storage = this.storage;
    const options = this.options;
    return [
      withoutDecoration(Suggestion<SlashItem, SlashChoice>({
        editor,
        char: '/',
        pluginKey: slashKey,
        allow: ({ editor: ed, state, range }) => menuAllowed(ed, state, range),
        items: ({ query }) => filterSlashItems(query),
        command: ({ editor: ed, range, props }) => runSlashItem(ed, range, props, options),
        render: () => {
          let menu: SlashMenu | null = null;
          return {
            onStart: (props) => {
              storage.query = props.query;
              if (!options.floatingMenu) return;
              menu = new SlashMenu(editor, storage);
              storage.exitTableGrid = () => menu?.exitGrid();
              menu.start(props);
            },
            onUpdate: (props) => {
              storage.query = props.query;
              menu?.update(props);
            },
            onKeyDown: (props) => menu?.key(props) ?? false,
            onExit: () => {
              storage.query = null;
              menu?.exit();
              menu = null;
            },
          };
        },
      })),
    ];
  },
});
