// The page editor's clipboard: the routes a paste takes, what a copy writes, and what a drop
// of files does. Blocks copied inside the program are restored whole by the block clipboard
// (an earlier plugin); here come image files, a picture held only by the system clipboard,
// Markdown, and HTML from elsewhere, filtered first. Whatever no route takes goes to the
// editor's own paste, which is also given the slice without pin membership: a pasted copy of a
// pinned block is a new block, not a second home of the pin.

import { Extension, type Editor } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import type { EditorView } from '@tiptap/pm/view';
import { DOMSerializer, Fragment, Slice, type Node as PMNode } from '@tiptap/pm/model';
import type { DocNode } from '../doc/types';
import { ID_BEARING, randomBlockId, stripBlockIds, stripPinIds } from '../doc/blockIds';
import { markdownToDocument } from '../markdown/read';
import { selectionToMarkdown } from '../markdown/write';
import { parsePastedHtml, sanitizePastedHtml } from './sanitize';
import { isHost } from '../host/bridge';
import { writeHtml, writeText } from '../host/clipboard';
import { clipboardLooksEmpty, clipboardPicture, handleFileDrop, insertImageFile, isImage, type Notify } from '../editor/attachments';
import { BLOCK_ATTR } from '../editor/blockCopy';
import { pasteDeferPlugin, pastedMeta } from './pasteDefer';
import { pasteHoldPlugin } from './pasteHold';

export const MARKDOWN_NOTICE = "couldn't parse as markdown. pasted as plain text.";

const PASTE_FRONT_MATTER = '---\nvelbrin: 1\npage_id: paste\ndate: 1970-01-01\npage_number: 1\n---\n';

export function looksLikeMarkdown(text: string): boolean {
  if (/(^|\n)```/.test(text)) return true;
  if (/(^|\n)\s*[-*+]\s\[[ xX]\]\s/.test(text)) return true;
  if ((text.match(/(^|\n)\s*(?:[-*+]\s|\d+\.\s)/g) ?? []).length >= 2) return true;
  const signs = [
    /(^|\n)#{1,6}\s/,
    /\*\*[^\s*][^*]*\*\*/,
    /(^|\n)[-*+]\s/,
    /(^|\n)\d+\.\s/,
    /(^|\n)>\s/,
  ].filter((r) => r.test(text)).length;
  return signs >= 2;
}

/** Reads Markdown and inserts its blocks at the selection; false when nothing was read. */
export function pasteMarkdown(editor: Editor, text: string): boolean {
  try {
    const doc = stripPinIds(stripBlockIds(markdownToDocument(PASTE_FRONT_MATTER + text)));
    const blocks = doc.content ?? [];
    if (blocks.length === 0) return false;
    const nodes = blocks.map((b) => editor.schema.nodeFromJSON(b));
    nodes.forEach((n) => n.check());
    return editor
      .chain()
      .insertContent(blocks as DocNode[])
      .command(({ tr }) => {
        tr.setMeta(pastedMeta, true);
        return true;
      })
      .run();
  } catch {
    return false;
  }
}

/** The slice without pin membership (a pin reference keeps the pin it points at). */
export function stripSlicePins(slice: Slice): Slice {
  const strip = (frag: Fragment): Fragment => {
    const out: PMNode[] = [];
    frag.forEach((n) => {
      const attrs = n.type.name !== 'pinRef' && n.attrs.pinId ? { ...n.attrs, pinId: null } : n.attrs;
      out.push(n.isText ? n : n.type.create(attrs, strip(n.content), n.marks));
    });
    return Fragment.from(out);
  };
  return new Slice(strip(slice.content), slice.openStart, slice.openEnd);
}

/**
 * The parsed HTML with every node complete. The parser reads a paste as a slice, which may end
 * inside its last elements and leaves them open, and a block element it has to move out of a
 * text block (a list inside a heading) can come out empty: a node without the content its type
 * needs (an empty list item, quote or question block), which the editor refuses to insert. Each
 * such node is completed with the least content that fits, as the editor completes a node it
 * creates; one that cannot be completed is left out.
 */
export function completeNodes(frag: Fragment): Fragment {
  let out: PMNode[] | null = null;
  for (let i = 0; i < frag.childCount; i++) {
    const n = frag.child(i);
    let next: PMNode | null = n;
    if (!n.isLeaf && !n.isTextblock) {
      const inner = completeNodes(n.content);
      if (!n.type.validContent(inner)) next = n.type.createAndFill(n.attrs, inner, n.marks);
      else if (inner !== n.content) next = n.copy(inner);
    }
    if (next !== n && !out) out = Array.from({ length: i }, (_, j) => frag.child(j));
    if (out && next) out.push(next);
  }
  return out ? Fragment.from(out) : frag;
}

/**
 * The pasted nodes, every id-bearing one without a block id given a fresh one. Pasted HTML
 * carries no ids (the filter keeps none); set here, in the one walk that builds the nodes
 * anyway, they leave the block-id plugin nothing to assign, where it would otherwise rebuild
 * the whole pasted document a second time just to set them.
 */
export function withFreshBlockIds(frag: Fragment): Fragment {
  let out: PMNode[] | null = null;
  for (let i = 0; i < frag.childCount; i++) {
    const n = frag.child(i);
    let next = n;
    if (!n.isText) {
      const content = holdsNodes(n) ? withFreshBlockIds(n.content) : n.content;
      const attrs = ID_BEARING.has(n.type.name) && !n.attrs.blockId ? { ...n.attrs, blockId: randomBlockId() } : n.attrs;
      if (attrs !== n.attrs || content !== n.content) next = n.type.create(attrs, content, n.marks);
    }
    if (next !== n && !out) {
      out = [];
      for (let j = 0; j < i; j++) out.push(frag.child(j));
    }
    out?.push(next);
  }
  return out ? Fragment.fromArray(out) : frag;
}

/** Whether `node` holds anything but text (a text block's words need no visit). */
function holdsNodes(node: PMNode): boolean {
  if (!node.inlineContent) return node.childCount > 0;
  for (let i = 0; i < node.childCount; i++) if (!node.child(i).isText) return true;
  return false;
}

/**
 * The empty block the trailing-node extension would append after a paste that leaves the page
 * ending in another kind of block, made here with its id, or null when none is due. Added in
 * the paste's own step, it saves the extension's extra transaction, and with it another pass of
 * every plugin and of the id plugin's walk over the whole page.
 */
function trailingBlock(editor: Editor, doc: PMNode): PMNode | null {
  const ext = editor.extensionManager.extensions.find((e) => e.name === 'trailingNode');
  if (!ext) return null;
  const options = ext.options as { node?: string; notAfter?: string[] };
  const name = options.node || doc.type.contentMatch.defaultType?.name || 'paragraph';
  const type = editor.schema.nodes[name];
  const last = doc.lastChild;
  if (!type || !last || [...(options.notAfter ?? []), name].includes(last.type.name)) return null;
  return type.create(ID_BEARING.has(name) ? { blockId: randomBlockId() } : null);
}

/** The selection's text: text blocks separated by an empty line, leaves without text left out. */
function plainText(slice: Slice): string {
  const blocks: string[] = [];
  const walk = (frag: Fragment) =>
    frag.forEach((n) => {
      if (n.isTextblock) {
        let s = '';
        n.forEach((c) => {
          if (c.isText) s += c.text;
        });
        blocks.push(s);
      } else if (n.isText) blocks.push(n.text ?? '');
      else walk(n.content);
    });
  walk(slice.content);
  return blocks.join('\n\n');
}

function sliceHtml(editor: Editor, slice: Slice): string {
  const holder = document.createElement('div');
  holder.appendChild(DOMSerializer.fromSchema(editor.schema).serializeFragment(slice.content));
  return holder.innerHTML;
}

async function writeSystemClipboard(text: string, html: string): Promise<boolean> {
  if (isHost()) {
    try {
      if (html) await writeHtml(html, text);
      else await writeText(text);
      return true;
    } catch (e) {
      console.warn('clipboard: plugin write failed, falling back', e);
    }
  }
  try {
    await navigator.clipboard.write([
      new ClipboardItem({ 'text/plain': new Blob([text], { type: 'text/plain' }), ...(html ? { 'text/html': new Blob([html], { type: 'text/html' }) } : {}) }),
    ]);
    return true;
  } catch (e) {
    console.warn('clipboard: web write failed', e);
    return false;
  }
}

/** A picture file among the clipboard's files or items. */
function pastedImage(data: DataTransfer): File | undefined {
  const image = [...data.files].find((f) => isImage(f.name, f.type));
  if (image) return image;
  return [...data.items].filter((i) => i.kind === 'file').map((i) => i.getAsFile()).find((f): f is File => !!f && isImage(f.name, f.type));
}

/**
 * Whether the HTML route of the paste handler below takes this paste for certain, and nothing
 * before it needs the editor's own parse of the HTML: HTML that is not a copied block, no
 * picture, no Markdown flavour, and nothing selected (a pasted address over a selection makes
 * the selection a link, from the parsed slice).
 */
function takenAsHtml(data: DataTransfer, selectionEmpty: boolean): boolean {
  if (!selectionEmpty || data.getData('text/markdown').trim() !== '') return false;
  const html = data.getData('text/html');
  return html !== '' && !html.includes(BLOCK_ATTR) && !pastedImage(data);
}

/**
 * The text of a paste whose event shows none of the clipboard's flavours. WebKitGTK names the
 * clipboard's text "text/plain" to the page only when a program offers that very target; text held
 * under X's own targets alone (UTF8_STRING, STRING: terminals, xclip and xsel) reaches the event
 * as nothing. The webview still pastes it itself once the event is over, into whatever holds the
 * focus: a hidden text area takes it there as exactly the text (line breaks and indents kept,
 * which a rich element would turn into blocks and spaces), and `done` gets it, empty when the
 * clipboard held no text, after the same short wait the editor's own catch of a paste uses.
 */
function catchPastedText(view: EditorView, done: (text: string) => void): void {
  const area = document.createElement('textarea');
  area.tabIndex = -1;
  area.setAttribute('aria-hidden', 'true');
  area.style.cssText = 'position: fixed; left: -10000px; top: 10px';
  (view.dom.parentNode ?? document.body).appendChild(area);
  area.focus({ preventScroll: true });
  setTimeout(() => {
    const text = area.value;
    area.remove();
    view.focus();
    done(text);
  }, 50);
}

export const PasteRoutes = Extension.create<{ notify: Notify }>({
  name: 'pasteRoutes',
  addOptions: () => ({ notify: () => {} }),
  addProseMirrorPlugins() {
    const editor = this.editor;
    const notify = (t: string) => this.options.notify(t);
    const copy = (event: ClipboardEvent, cut: boolean): boolean => {
      const { state } = editor;
      if (state.selection.empty || !event.clipboardData) return false;
      const slice = state.selection.content();
      const markdown = selectionToMarkdown({ type: 'doc', content: slice.content.toJSON() as DocNode[] });
      const text = plainText(slice);
      const html = sliceHtml(editor, slice);
      event.clipboardData.setData('text/markdown', markdown);
      event.clipboardData.setData('text/plain', text);
      event.clipboardData.setData('text/html', html);
      event.preventDefault();
      void writeSystemClipboard(text, html);
      if (cut && editor.isEditable) editor.view.dispatch(state.tr.deleteSelection().scrollIntoView().setMeta('uiEvent', 'cut'));
      return true;
    };
    // The editor parses a paste's HTML (through transformPastedHTML) before any paste handler
    // runs, and the HTML route below filters and parses it again on its own: a 1 MB page was
    // filtered and parsed twice. For a paste that route takes, the editor's own parse is given
    // nothing to read. Set while the paste event is handled, for that event's HTML only.
    let ownParse: string | null = null;
    return [
      pasteDeferPlugin(),
      pasteHoldPlugin(editor.schema),
      new Plugin({
        key: new PluginKey('pasteRoutes'),
        props: {
          handlePaste(_view, event) {
            const data = event.clipboardData;
            if (!data || !editor.isEditable) return false;
            const image = pastedImage(data);
            if (image) {
              void insertImageFile(editor, image, notify);
              return true;
            }
            const markdown = data.getData('text/markdown');
            const plain = data.getData('text/plain');
            const html = data.getData('text/html');
            let triedMarkdown = false;
            if (markdown.trim() !== '') {
              triedMarkdown = true;
              if (pasteMarkdown(editor, markdown)) return true;
            } else if (plain !== '' && html === '' && looksLikeMarkdown(plain)) {
              triedMarkdown = true;
              if (pasteMarkdown(editor, plain)) return true;
            }
            if (triedMarkdown) notify(MARKDOWN_NOTICE);
            if (html !== '') {
              // filtered and read straight from the filter's tree: the page is parsed from text once
              const content = parsePastedHtml(html, editor.schema);
              if (content !== null) {
                return editor
                  .chain()
                  .insertContent(withFreshBlockIds(completeNodes(content)))
                  .command(({ tr }) => {
                    const tail = trailingBlock(editor, tr.doc);
                    if (tail) tr.insert(tr.doc.content.size, tail);
                    tr.setMeta(pastedMeta, true);
                    return true;
                  })
                  .run();
              }
              // nothing usable in the HTML: its plain text, never the unfiltered HTML
              if (plain !== '') editor.view.dispatch(editor.state.tr.insertText(plain).scrollIntoView().setMeta('paste', true));
              return true;
            }
            return false;
          },
          transformPasted: (slice) => stripSlicePins(slice),
          // HTML the editor parses itself (dropped selections) passes the same filter
          transformPastedHTML: (html) => {
            if (ownParse !== null && html === ownParse) {
              ownParse = null;
              return '';
            }
            return sanitizePastedHtml(html) ?? '';
          },
          handleDOMEvents: {
            paste: (view, event) => {
              const data = (event as ClipboardEvent).clipboardData;
              if (data && editor.isEditable && clipboardLooksEmpty(data)) {
                // nothing the page can see: the system clipboard is asked for a picture, and any
                // text the webview holds back is caught and takes the plain-text routes
                void clipboardPicture()
                  .then((file) => (file ? insertImageFile(editor, file, notify) : false))
                  .catch((e) => {
                    console.error('Failed to insert image:', e);
                    notify(`couldn't insert image: ${e instanceof Error ? e.message : String(e)}`);
                  });
                catchPastedText(view, (text) => {
                  if (text === '' || editor.isDestroyed || !editor.isEditable) return;
                  if (looksLikeMarkdown(text)) {
                    if (pasteMarkdown(editor, text)) return;
                    notify(MARKDOWN_NOTICE);
                  }
                  view.pasteText(text);
                });
                return true;
              }
              if (data && editor.isEditable && takenAsHtml(data, view.state.selection.empty)) {
                ownParse = data.getData('text/html');
                queueMicrotask(() => (ownParse = null));
              }
              return false;
            },
            copy: (_view, event) => copy(event as ClipboardEvent, false),
            cut: (_view, event) => copy(event as ClipboardEvent, true),
            drop: (view, event) => handleFileDrop(editor, view, event as DragEvent, notify),
          },
        },
      }),
    ];
  },
});
