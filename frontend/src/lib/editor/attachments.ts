// Files and images entering a page: pasted and dropped files, dropped file addresses, the
// desktop's "attach a file" action and pictures held only by the system clipboard. Bytes go to
// the native attachment store; the page holds an attachment node naming the stored blob.

import type { Editor } from '@tiptap/core';
import type { EditorView } from '@tiptap/pm/view';
import { attachmentAdd, attachmentAddBytes } from '../commands';
import type { AttachmentRow } from '../commands/types';
import { isHost } from '../host/bridge';
import { readImage } from '../host/clipboard';

export type Notify = (text: string) => void;

export const READ_ONLY_REFUSAL = "an earlier day — read only. files go on today's page.";

const IMAGE_TYPES: Record<string, string> = {
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
  'image/avif': 'avif',
  'image/svg+xml': 'svg',
};
const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'avif', 'svg']);

function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}

/** Pasted and dropped files: by their type when they have one, else by their name. */
export function isImage(name: string, type: string | null | undefined): boolean {
  if (type) return type.toLowerCase() in IMAGE_TYPES;
  const ext = extensionOf(name);
  return ext !== null && IMAGE_EXTS.has(ext);
}

/** The name a pasted or dropped image is stored under. */
export function imageName(name: string, type: string | null | undefined): string {
  const n = name.trim() || 'pasted image';
  const ext = extensionOf(n);
  const wanted = type ? IMAGE_TYPES[type.toLowerCase()] : undefined;
  return wanted && !(ext !== null && IMAGE_EXTS.has(ext)) ? `${n}.${wanted}` : n;
}

const errText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** An attachment node made from a stored record. */
export function attachmentNode(editor: Editor, row: AttachmentRow, kind: 'image' | 'file') {
  return editor.schema.nodes.attachment.create({
    kind,
    blob_hash: row.blob_hash,
    filename: row.filename,
    mime_type: row.mime_type ?? null,
    size_bytes: row.size_bytes ?? 0,
    sync: !!row.sync,
    created_at: row.created_at ?? null,
    display: kind === 'image' ? 'block' : 'block',
  });
}

async function store(file: File, name: string): Promise<AttachmentRow> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const row = await attachmentAddBytes(bytes, name, file.type || null);
  if (!row || typeof row.blob_hash !== 'string') throw new Error('no attachment was stored');
  return row;
}

/** Inserts at `pos` (or the selection), answering the position right after the insertion. */
function insertAt(editor: Editor, node: ReturnType<typeof attachmentNode>, pos: number | null): number {
  const { state } = editor;
  const at = pos === null ? state.selection.from : Math.min(pos, state.doc.content.size);
  const tr = state.tr.replaceWith(at, at, node);
  editor.view.dispatch(tr.scrollIntoView());
  return tr.mapping.map(at, 1);
}

/** A pasted image file: stored, then inserted at the caret. A failure becomes a notice. */
export async function insertImageFile(editor: Editor, file: File, notify: Notify): Promise<boolean> {
  if (!isImage(file.name, file.type)) return false;
  try {
    const row = await store(file, imageName(file.name, file.type));
    if (editor.isDestroyed) return false;
    insertAt(editor, attachmentNode(editor, row, 'image'), null);
    editor.commands.focus();
    return true;
  } catch (e) {
    console.error('Failed to insert image:', e);
    notify(`couldn't insert image: ${errText(e)}`);
    return false;
  }
}

const mobile = () => /Android|iPhone|iPad|iPod/.test(navigator.userAgent);

/** True when a paste carries nothing the page can see, so the system clipboard may hold a picture. */
export function clipboardLooksEmpty(data: DataTransfer): boolean {
  return isHost() && !mobile() && data.types.length === 0 && data.files.length === 0 && data.items.length === 0;
}

/** The system clipboard's picture as a PNG file, or null when it holds none. */
export async function clipboardPicture(): Promise<File | null> {
  const img = await readImage();
  if (!img || img.width <= 0 || img.height <= 0) return null;
  const canvas = document.createElement('canvas');
  canvas.width = img.width;
  canvas.height = img.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.putImageData(new ImageData(new Uint8ClampedArray(img.rgba), img.width, img.height), 0, 0);
  const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, 'image/png'));
  return blob ? new File([blob], 'pasted image.png', { type: 'image/png' }) : null;
}

/** The file paths of a drop's "text/uri-list": only file addresses, percent-decoded. */
export function droppedPaths(uriList: string): string[] {
  const out: string[] = [];
  for (const raw of uriList.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#') || !/^file:\/\//i.test(line)) continue;
    try {
      const u = new URL(line);
      if (u.protocol !== 'file:') continue;
      const path = decodeURIComponent(u.pathname);
      if (path !== '' && !out.includes(path)) out.push(path);
    } catch {
      // an unreadable address is skipped
    }
  }
  return out;
}

/**
 * A drop onto the editor. Files are stored one by one; without files, file addresses are taken
 * only from "text/uri-list" and only when the drop carries files from the system (a dragged web
 * selection may name any local file, and attaching would send it to every paired device).
 * Answers true when the drop was the editor's to handle.
 */
export function handleFileDrop(editor: Editor, view: EditorView, event: DragEvent, notify: Notify, atEnd = false): boolean {
  const dt = event.dataTransfer;
  if (!dt || view.dragging) return false;
  const files = [...dt.files];
  const systemDrop = [...dt.types].includes('Files');
  const paths = files.length === 0 && systemDrop ? droppedPaths(dt.getData('text/uri-list')) : [];
  if (files.length === 0 && paths.length === 0) return false;
  event.preventDefault();
  if (!editor.isEditable) {
    notify(READ_ONLY_REFUSAL);
    return true;
  }
  let pos: number | null = atEnd ? editor.state.doc.content.size : (view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos ?? null);
  void (async () => {
    for (const file of files) {
      const image = isImage(file.name, file.type);
      const name = image ? imageName(file.name, file.type) : file.name.trim() || 'dropped file';
      try {
        const row = await store(file, name);
        if (editor.isDestroyed) return;
        pos = insertAt(editor, attachmentNode(editor, row, image ? 'image' : 'file'), pos === null ? null : Math.min(pos, editor.state.doc.content.size));
      } catch (e) {
        console.error('Failed to attach a dropped file:', e);
        notify(`couldn't attach ${name}: ${errText(e)}`);
      }
    }
    for (const path of paths) {
      try {
        const row = await attachmentAdd(path);
        if (editor.isDestroyed) return;
        const kind = isImage(row.filename ?? '', row.mime_type) ? 'image' : 'file';
        pos = insertAt(editor, attachmentNode(editor, row, kind), pos === null ? null : Math.min(pos, editor.state.doc.content.size));
      } catch (e) {
        console.error('Failed to attach a dropped file:', e);
        notify(`couldn't attach that file: ${errText(e)}`);
      }
    }
  })();
  return true;
}

/** The desktop's "attach a file" action: the file goes at the end of the page. */
export async function attachFromPath(editor: Editor | null | undefined, path: string, notify: Notify): Promise<boolean> {
  if (!editor || editor.isDestroyed || !editor.isEditable) {
    notify(READ_ONLY_REFUSAL);
    return false;
  }
  try {
    const row = await attachmentAdd(path);
    if (editor.isDestroyed) return false;
    const kind = isImage(row.filename ?? '', row.mime_type) ? 'image' : 'file';
    insertAt(editor, attachmentNode(editor, row, kind), editor.state.doc.content.size);
    return true;
  } catch (e) {
    console.error('Failed to attach a file by path:', e);
    notify(`couldn't attach that file: ${errText(e)}`);
    return false;
  }
}

/** Scrolls to the block that holds the pin; false while the page does not show it. */
export function revealPinBlock(editor: Editor | null | undefined, pinId: string): boolean {
  if (!editor || editor.isDestroyed) return false;
  let found: number | null = null;
  editor.state.doc.descendants((n, pos) => {
    if (found !== null) return false;
    if (n.type.name !== 'pinRef' && n.attrs.pinId === pinId) found = pos;
    return found === null;
  });
  if (found === null) return false;
  const el = editor.view.nodeDOM(found);
  if (el instanceof HTMLElement) el.scrollIntoView({ block: 'center' });
  return true;
}
