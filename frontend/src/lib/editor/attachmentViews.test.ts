import { describe, it, expect, vi, beforeEach } from 'vitest';
import { Editor } from '@tiptap/core';
import { documentExtensions } from '../doc/schema';
import { AttachmentViews } from './attachmentViews';
import { NativeEvent, emitMockNative } from '../commands/events';

// Whether the native side hands out each blob: a hash missing here answers null, as for a file
// that is not on this device (not fetched yet, or found damaged there).
const here = new Map<string, string>();
vi.mock('../commands', () => ({
  attachmentLocalSrc: vi.fn(async (hash: string) => here.get(hash) ?? null),
  attachmentOpen: vi.fn(async () => null),
  attachmentSetSync: vi.fn(async () => null),
}));

const settle = () => new Promise((r) => setTimeout(r, 0));

function show(kind: 'file' | 'image', hash: string) {
  const element = document.createElement('div');
  document.body.append(element);
  const attrs = { kind, blob_hash: hash, filename: kind === 'file' ? 'plan.pdf' : 'tree.png', size_bytes: 1536, sync: true };
  return new Editor({
    element,
    extensions: [...documentExtensions(), AttachmentViews],
    content: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'attachment', attrs }] }] },
  });
}

describe('attachments not on this device', () => {
  beforeEach(() => here.clear());

  it.each([
    ['a file', 'file', '.attachment-missing', 'not on this device'],
    ['an image', 'image', '.local-image-missing', 'image not on this device'],
  ] as const)('%s says it is not here, and shows itself once a fetch brings it', async (_what, kind, marker, text) => {
    const editor = show(kind, 'h1');
    await settle();
    const dom = editor.view.dom;
    const shown = () => [...dom.querySelectorAll<HTMLElement>(marker)].filter((e) => !e.hidden);
    expect(shown().map((e) => e.textContent)).toEqual([text]);
    const picture = () => dom.querySelector('img:not(.ProseMirror-separator)');
    expect(picture()).toBeNull();

    here.set('h1', '/data/blobs/h1/h1');
    emitMockNative(NativeEvent.attachmentsFetched);
    await settle();
    expect(shown()).toEqual([]);
    if (kind === 'image') expect(picture()?.getAttribute('src')).toContain(encodeURIComponent('/data/blobs/h1/h1'));
    else expect(dom.querySelector('.attachment-block')?.classList.contains('is-absent')).toBe(false);
    editor.destroy();
  });
});
