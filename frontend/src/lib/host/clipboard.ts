// The system clipboard through the shell (GTK clipboard).
import { send } from './bridge';

export async function writeText(text: string): Promise<void> {
  await send('clipboard', { op: 'writeText', text });
}

/** Writes HTML with a plain-text alternative for programs that cannot take HTML. */
export async function writeHtml(html: string, altText: string): Promise<void> {
  await send('clipboard', { op: 'writeHtml', html, text: altText });
}

export interface ClipboardImage {
  width: number;
  height: number;
  /** RGBA pixels, 4 bytes per pixel, row by row. */
  rgba: Uint8Array;
}

function fromBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The clipboard's image as RGBA pixels, or null when it holds none. The shell sends base64. */
export async function readImage(): Promise<ClipboardImage | null> {
  const v = (await send('clipboard', { op: 'readImage' })) as
    | { width: number; height: number; rgba: string }
    | null;
  if (!v || typeof v.rgba !== 'string') return null;
  return { width: v.width, height: v.height, rgba: fromBase64(v.rgba) };
}
