// The "@" reference menu: pages and pins found by the typed text, and rows that start a new
// trail (or a subtrail of the current one) named after it.

import { Extension, type Editor, type Range } from '@tiptap/core';
import { PluginKey } from '@tiptap/pm/state';
import Suggestion, { exitSuggestion, type SuggestionProps, type SuggestionKeyDownProps } from '@tiptap/suggestion';
import { searchPagesForMention, searchPinsForMention, getLineages } from '../commands';
import type { Lineage, PageMentionItem, PinReferenceItem } from '../commands/types';
import { pageRefLabel, pinRefLabel } from '../doc/document';
import { floatingList, type FloatingList } from './menuList';
import { menuAllowed, triggerRect, withoutDecoration } from './slashCommands';

export type Mode = 'discrete' | 'continuous';
export type MentionItem =
  | { kind: 'ref'; pageId: string; label: string }
  | { kind: 'pin-ref'; pinId: string; label: string; scope: string }
  | { kind: 'create-subtrail'; parentName: string; parentId: string; query: string; mode: Mode }
  | { kind: 'create-toplevel'; query: string; mode: Mode };

export interface MentionOptions {
  onCreate: ((name: string, kind: 'subtrail' | 'toplevel', mode: Mode) => void) | null;
  getCurrentLineage: () => { id: string | null; name: string } | null;
  floatingMenu: boolean;
}

export interface MentionStorage {
  query: string | null;
}

export const mentionKey = new PluginKey('mentionCommand');

/** The menu's items for the answers of the three searches (null: a search failed). */
export function mentionItems(
  query: string,
  found: { pages: PageMentionItem[]; pins: PinReferenceItem[]; trails: Lineage[] } | null,
  current: { id: string | null; name: string } | null,
): MentionItem[] {
  const q = query.trim();
  const out: MentionItem[] = [];
  if (found) {
    const seen = new Set<string>();
    const trails = found.trails.map((t) => ({ ...t }));
    for (const p of found.pages) {
      if (seen.has(p.page_id)) continue;
      seen.add(p.page_id);
      out.push({ kind: 'ref', pageId: p.page_id, label: pageRefLabel(p, trails) });
    }
    for (const p of found.pins) out.push({ kind: 'pin-ref', pinId: p.id, label: pinRefLabel(p), scope: p.scope_label || 'global' });
  }
  if (q !== '') {
    if (current?.id) out.push({ kind: 'create-subtrail', parentName: current.name, parentId: current.id, query: q, mode: 'discrete' });
    out.push({ kind: 'create-toplevel', query: q, mode: 'discrete' });
  }
  return out;
}

async function fetchItems(query: string, current: { id: string | null; name: string } | null): Promise<MentionItem[]> {
  const q = query.trim();
  let found: Parameters<typeof mentionItems>[1] = null;
  try {
    const [pages, pins, trails] = await Promise.all([searchPagesForMention(q, 50), searchPinsForMention(q, 10, current?.id ?? null), getLineages()]);
    found = { pages: pages ?? [], pins: pins ?? [], trails: trails ?? [] };
  } catch {
    found = null;
  }
  return mentionItems(q, found, current);
}

export function runMentionItem(editor: Editor, range: Range, it: MentionItem, opts: MentionOptions) {
  if (!editor.isEditable) return;
  const insert = (type: string, attrs: Record<string, unknown>) =>
    editor.chain().focus().deleteRange(range).insertContent([{ type, attrs }, { type: 'text', text: ' ' }]).run();
  switch (it.kind) {
    case 'ref':
      insert('pageRef', { targetId: it.pageId, labelSnapshot: it.label });
      break;
    case 'pin-ref':
      insert('pinRef', { pinId: it.pinId, labelSnapshot: it.label });
      break;
    default:
      if (it.query.trim() === '') return;
      insert('pageRef', { targetId: '', labelSnapshot: it.query });
      opts.onCreate?.(it.query, it.kind === 'create-subtrail' ? 'subtrail' : 'toplevel', it.mode);
  }
}

const isCreate = (i: MentionItem | undefined) => i?.kind === 'create-subtrail' || i?.kind === 'create-toplevel';

class MentionMenu {
  list: FloatingList;
  items: MentionItem[] = [];
  selected = 0;
  props: SuggestionProps<MentionItem, MentionItem>;
  unfollow: (() => void) | null = null;

  constructor(
    private editor: Editor,
    props: SuggestionProps<MentionItem, MentionItem>,
  ) {
    this.props = props;
    this.list = floatingList('mention-command-menu', 'references', editor.view.dom, 'mention-command-row', (i) => this.run(i));
    this.update(props);
    this.unfollow = this.list.follow(
      () => triggerRect(this.editor.view, this.props.range.from),
      () => exitSuggestion(this.editor.view, mentionKey),
    );
  }

  update(props: SuggestionProps<MentionItem, MentionItem>) {
    this.props = props;
    // a create row keeps the mode the user chose while the text stays the same
    const modes = new Map(this.items.filter(isCreate).map((i) => [i.kind, (i as { mode: Mode }).mode]));
    this.items = props.items.map((i) => (isCreate(i) && modes.has(i.kind) ? { ...i, mode: modes.get(i.kind)! } : i)) as MentionItem[];
    if (this.selected >= this.items.length) this.selected = 0;
    this.draw();
  }

  draw(reveal = false) {
    const section = (i: MentionItem) => (i.kind === 'ref' ? 'pages' : i.kind === 'pin-ref' ? 'pins' : 'create');
    this.list.draw(
      this.items.map((i, n) => {
        const hint: [string, string][] = n === this.selected ? [['mention-hint', isCreate(i) ? 'tab toggles · enter ↵' : 'enter ↵']] : [];
        switch (i.kind) {
          case 'ref':
            return { section: section(i), parts: [['mention-label', `→ ${i.label}`], ...hint] };
          case 'pin-ref':
            return { section: section(i), parts: [['mention-label', `↗${i.label}`], ['mention-scope', i.scope], ...hint] };
          case 'create-subtrail':
            return { section: section(i), parts: [['mention-label', `new subtrail of "${i.parentName || 'trail'}" · ${i.query}`], ['mention-mode', i.mode], ...hint] };
          case 'create-toplevel':
            return { section: section(i), parts: [['mention-label', `new trail · ${i.query}`], ['mention-mode', i.mode], ...hint] };
        }
      }),
      this.selected,
      'type a name',
      'mention-section-header',
      reveal,
    );
    // the first placing comes once the menu follows its trigger, right after the first drawing
    if (this.unfollow) this.list.place(triggerRect(this.editor.view, this.props.range.from));
  }

  run(i: number) {
    const it = this.items[i];
    if (it) this.props.command(it);
  }

  key({ event }: SuggestionKeyDownProps): boolean {
    const n = this.items.length;
    if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && n >= 2) {
      this.selected = (this.selected + (event.key === 'ArrowDown' ? 1 : n - 1)) % n;
      this.draw(true);
      return true;
    }
    if (event.key === 'Tab') {
      const it = this.items[this.selected];
      if (!isCreate(it)) return false;
      const c = it as { mode: Mode };
      this.items[this.selected] = { ...it, mode: c.mode === 'discrete' ? 'continuous' : 'discrete' } as MentionItem;
      this.draw();
      return true;
    }
    if (event.key === 'Enter') {
      this.run(this.selected);
      return true;
    }
    if (event.key === 'Escape') {
      exitSuggestion(this.editor.view, mentionKey);
      return true;
    }
    return false;
  }

  exit() {
    this.unfollow?.();
    this.list.destroy();
  }
}

export const MentionCommand = Extension.create<MentionOptions, MentionStorage>({
  name: 'mentionCommand',
  priority: 1000,
  addOptions: () => ({ onCreate: null, getCurrentLineage: () => null, floatingMenu: true }),
  addStorage: () => ({ query: null }),
  addProseMirrorPlugins() {
    const editor = this.editor;
    const storage = this.storage;
    const options = this.options;
    return [
      withoutDecoration(Suggestion<MentionItem, MentionItem>({
        editor,
        char: '@',
        pluginKey: mentionKey,
        allowSpaces: false,
        allow: ({ editor: ed, state, range }) => menuAllowed(ed, state, range),
        // the plugin drops the answer of an older search that arrives late
        items: ({ query }) => fetchItems(query, options.getCurrentLineage()),
        command: ({ editor: ed, range, props }) => runMentionItem(ed, range, props, options),
        render: () => {
          let menu: MentionMenu | null = null;
          return {
            onStart: (props) => {
              storage.query = props.query;
              if (options.floatingMenu) menu = new MentionMenu(editor, props);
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
