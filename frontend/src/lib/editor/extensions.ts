// The editor's extension set. The order matters for keys: higher priority first and, at equal
// priority, the later extension in this list first. So Escape reaches the container exit before
// the title rules, the edge rules come before the slot rules of q&a, recipes and decisions,
// and those before the list rules; Tab is swallowed before lists would see it.

import type { AnyExtension } from '@tiptap/core';
import Placeholder from '@tiptap/extension-placeholder';
import Collaboration from '@tiptap/extension-collaboration';
import type * as Y from 'yjs';
import { documentExtensions } from '../doc/schema';
import { BlockId } from '../doc/blockIdPlugin';
import { BlockEdges, BlockEscExit, BlockMovement, BlockState, BlockTabNoop, ListKeys, SlotKeys } from './blockKeys';
import { BlockViews, TitledTableView } from './blockViews';
import { holdableTableView } from '../paste/pasteHold';
import { CaretBlock, SelectionAccentDecorations, TouchBlockHandle } from './blockDecorations';
import { FRAGMENT } from '../doc/yjsForm';
import { SlashCommands } from './slashCommands';
import { MentionCommand, type Mode } from './mentionCommand';
import { RefChips } from './refChips';
import { FindReplace } from './findReplace';
import { ListNumbers } from './listNumbers';
import { BlockClipboard } from './blockCopy';
import { PasteRoutes } from '../paste/pastePlugin';
import { AttachmentViews } from './attachmentViews';
import { ChartViews } from '../charts/chartView';

export interface EditorSetOptions {
  getPageId: () => string | null;
  placeholder: string;
  ydoc?: Y.Doc | null;
  /** The touch insert handle exists only where the editor draws its own floating chrome. */
  floatingChrome?: boolean;
  /** The editor's notices (the host's toast). */
  notify?: (text: string) => void;
  onCreate?: (name: string, kind: 'subtrail' | 'toplevel', mode: Mode) => void;
  getCurrentLineage?: () => { id: string | null; name: string } | null;
  onPageNavigate?: (pageId: string) => void;
  onPinNavigate?: (pinId: string) => void;
}

export function editorExtensions(o: EditorSetOptions): AnyExtension[] {
  return documentExtensions({
    resizable: true,
    undoRedo: !o.ydoc,
    tableView: holdableTableView(TitledTableView),
    extra: {
      afterList: [
        ListKeys,
        Placeholder.configure({
          placeholder: ({ node }) => (node.type.name === 'heading' ? 'heading' : node.type.name === 'codeBlock' ? '' : o.placeholder),
        }),
      ],
      tail: [
        SlotKeys,
        BlockId.configure({ assign: true, getPageId: o.getPageId }),
        BlockEdges,
        BlockMovement,
        BlockTabNoop,
        BlockState,
        BlockEscExit,
        SelectionAccentDecorations,
        CaretBlock,
        ...(o.floatingChrome === false ? [] : [TouchBlockHandle]),
        BlockViews,
        SlashCommands.configure({ floatingMenu: o.floatingChrome !== false, notify: (t: string) => o.notify?.(t) }),
        MentionCommand.configure({
          floatingMenu: o.floatingChrome !== false,
          onCreate: (name: string, kind: 'subtrail' | 'toplevel', mode: Mode) => o.onCreate?.(name, kind, mode),
          getCurrentLineage: () => o.getCurrentLineage?.() ?? null,
        }),
        RefChips.configure({
          onPageNavigate: (id: string) => o.onPageNavigate?.(id),
          onPinNavigate: (id: string) => o.onPinNavigate?.(id),
          previewExtensions: () => staticExtensions(false),
        }),
        FindReplace,
        ListNumbers,
        // Listed before the block clipboard: later extensions' paste handlers run first, and the
        // block form must be tried before the general routes.
        PasteRoutes.configure({ notify: (t: string) => o.notify?.(t) }),
        BlockClipboard,
        AttachmentViews,
        ChartViews.configure({ notify: (t: string) => o.notify?.(t) }),
        ...(o.ydoc ? [Collaboration.configure({ document: o.ydoc, field: FRAGMENT })] : []),
      ],
    },
  });
}

/**
 * Read-only previews and pin editors: no menus, no id assignment, the same container views;
 * the pin editors leave the trailing empty paragraph out.
 */
export function staticExtensions(trailingNode = true): AnyExtension[] {
  return documentExtensions({
    resizable: false,
    trailingNode,
    tableView: TitledTableView,
    extra: { tail: [BlockId.configure({ assign: false }), BlockEdges, TouchBlockHandle, BlockViews] },
  });
}
