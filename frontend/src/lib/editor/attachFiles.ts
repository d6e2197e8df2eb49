// The "/image" and "/file" items: the platform's file chooser, then the bytes stored as an
// attachment and an attachment node put where the caret was. The remembered position follows
// every change made while the chooser was open, and a position that no longer takes inline
// content is not written to.

import type { Editor } from '@tiptap/core';
import type { Transaction } from '@tiptap/pm/state';
import { attachmentAddBytes } from '../commands';

export type Notify = (text: string) => void;

/** Files travel to the native side inside one message: larger ones are refused with a notice. */
export const MAX_ATTACH_BYTES = 16 * 1024 * 1024;
const NOTHING_CHOSEN_MS = 600;
const IMAGE_EXT = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'bmp', 'svg', 'ico', 'heic', 'heif']);

export function isImageFile(name: string, type: string): boolean {
  if (type.startsWith('image/')) return true;
  if (type !== '' && type !== 'application/octet-stream' && type !== 'content/unknown') return false;
  const dot = name.lastIndexOf('.');
  return dot >= 0 && IMAGE_EXT.has(name.slice(dot + 1).toLowerCase());
}

const megabytes = (n: number) => `${Math.round(n / (1024 * 1024))} MB`;

/** A position that follows the document through every transaction until released. */
function trackedPosition(editor: Editor, start: number) {
  let pos: number | null = start;
  const onTr = ({ transaction }: { transaction: Transaction }) => {
    if (pos === null || !transaction.docChanged) return;
    const r = transaction.mapping.mapResult(pos, -1);
    pos = r.deleted ? null : r.pos;
  };
  editor.on('transaction', onTr);
  return {
    get: () => pos,
    release: () => editor.off('transaction', onTr),
  };
}

/** Removes the line the item opened, if the caret is still in it and it is still empty. */
function removeOpenedLine(editor: Editor, opened: boolean) {
  if (!opened || editor.isDestroyed) return;
  const $f = editor.state.selection.$from;
  if ($f.depth !== 1 || $f.parent.type.name !== 'paragraph' || $f.parent.content.size !== 0) return;
  if (editor.state.doc.childCount <= 1) return;
  editor.view.dispatch(editor.state.tr.delete($f.before(1), $f.after(1)));
}

export function chooseAndAttach(editor: Editor, kind: 'image' | 'file', opened: boolean, notify: Notify | null) {
  const say = (t: string) => notify?.(t);
  const where = trackedPosition(editor, editor.state.selection.from);
  const input = document.createElement('input');
  input.type = 'file';
  input.className = 'velbrin-file-chooser';
  input.hidden = true;
  if (kind === 'image') input.accept = 'image/*';
  let settled = false;
  let guess: ReturnType<typeof setTimeout> | null = null;
  const done = () => {
    settled = true;
    if (guess) clearTimeout(guess);
    window.removeEventListener('focus', onFocus);
    input.remove();
  };
  const onFocus = () => {
    if (guess) clearTimeout(guess);
    guess = setTimeout(() => {
      if (settled) return;
      // nothing chosen; the position stays followed in case a late choice still arrives
      removeOpenedLine(editor, opened);
      opened = false;
      window.removeEventListener('focus', onFocus);
    }, NOTHING_CHOSEN_MS);
  };
  input.addEventListener('cancel', () => {
    removeOpenedLine(editor, opened);
    done();
    where.release();
  });
  input.addEventListener('change', () => {
    const file = input.files?.[0];
    done();
    if (!file) {
      removeOpenedLine(editor, opened);
      where.release();
      return;
    }
    void attachFile(editor, kind, file, opened, where, say);
  });
  window.addEventListener('focus', onFocus);
  document.body.appendChild(input);
  input.click();
}

async function attachFile(
  editor: Editor,
  kind: 'image' | 'file',
  file: File,
  opened: boolean,
  where: { get: () => number | null; release: () => void },
  say: Notify,
) {
  const noun = kind === 'image' ? 'image' : 'file';
  try {
    if (kind === 'image' && !isImageFile(file.name, file.type)) {
      removeOpenedLine(editor, opened);
      say(`${file.name ? `"${file.name}"` : 'that file'} is not an image — use /file to attach it instead.`);
      return;
    }
    if (file.size > MAX_ATTACH_BYTES) {
      removeOpenedLine(editor, opened);
      say(`couldn't ${kind === 'image' ? 'insert image' : 'attach file'}: it is larger than ${megabytes(MAX_ATTACH_BYTES)}`);
      return;
    }
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (e) {
      removeOpenedLine(editor, opened);
      say(`couldn't read ${noun}: ${e instanceof Error ? e.message : String(e)}`);
      return;
    }
    let row;
    try {
      row = await attachmentAddBytes(bytes, file.name || 'untitled', file.type || null);
      if (!row || typeof row.blob_hash !== 'string') throw 'no attachment was stored';
    } catch (e) {
      removeOpenedLine(editor, opened);
      say(`couldn't ${kind === 'image' ? 'insert image' : 'attach file'}: ${e instanceof Error ? e.message : String(e)}`);
      return;
    }
    const pos = where.get();
    if (editor.isDestroyed || !editor.isEditable || pos === null || pos > editor.state.doc.content.size || !editor.state.doc.resolve(pos).parent.inlineContent) {
      say(`couldn't ${kind === 'image' ? 'insert image' : 'attach file'}: the place it was meant for has changed`);
      return;
    }
    const node = editor.schema.nodes.attachment.create({
      kind,
      blob_hash: row.blob_hash,
      filename: row.filename ?? file.name,
      mime_type: row.mime_type ?? (file.type || null),
      size_bytes: row.size_bytes ?? file.size,
      sync: row.sync ?? false,
      created_at: row.created_at ?? null,
      display: 'block',
    });
    editor.view.dispatch(editor.state.tr.insert(pos, node));
  } finally {
    where.release();
  }
}
