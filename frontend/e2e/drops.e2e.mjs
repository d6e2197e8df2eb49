// Files dropped on the page outside the editor in the browser: they go to the end of the page as a
// drop onto the editor would, a read-only page refuses them with its notice, and a drop that names
// local files without carrying any attaches nothing.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { scriptedPages, run, saves } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const REFUSAL = "an earlier day — read only. files go on today's page.";

/** An attachment store in the page, and a read-only today's page when asked. */
function store(closed) {
  const base = window.__DEMO_INVOKE__;
  window.__stored = [];
  window.__added = [];
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    if (cmd === 'get_or_create_today') {
      const r = await base(cmd, args);
      if (closed) r.page.is_open = false;
      return r;
    }
    if (cmd === 'attachment_add_bytes') {
      window.__stored.push(args.filename);
      return { blob_hash: `h${window.__stored.length}`.padEnd(64, '0'), filename: args.filename, mime_type: args.mimeType, size_bytes: args.bytes.length, sync: true, has_local: true, created_at: 't' };
    }
    if (cmd === 'attachment_add') {
      window.__added.push(args.sourcePath);
      return { blob_hash: 'f'.repeat(64), filename: args.sourcePath.split('/').pop(), mime_type: null, size_bytes: 3, sync: false, has_local: true, created_at: 't' };
    }
    return base(cmd, args);
  };
}

async function open(closed) {
  const content = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'first' }] }, { type: 'paragraph', content: [{ type: 'text', text: 'last' }] }] });
  const page = await openPage(browser, { ownContext: true, init: [[scriptedPages, { content }], [store, closed]] });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator(closed ? '.tiptap-editor' : '.tiptap-editor[contenteditable="true"]').waitFor();
  await page.clock.pauseAt(Date.now() + 60_000);
  return page;
}

/** Drops on an element outside the editor; answers whether the page took the drop. */
async function dropOutside(page, { files = [], data = {} }) {
  const taken = await page.evaluate(
    ({ files, data }) => {
      const dt = new DataTransfer();
      for (const [type, value] of Object.entries(data)) dt.setData(type, value);
      for (const [name, type, bytes] of files) dt.items.add(new File([new Uint8Array(bytes)], name, { type }));
      const target = document.querySelector('.page-foot') ?? document.body;
      if (target.closest('.tiptap-editor')) throw new Error('the target is inside the editor');
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      target.dispatchEvent(over);
      const ev = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
      target.dispatchEvent(ev);
      return { over: over.defaultPrevented, drop: ev.defaultPrevented };
    },
    { files, data },
  );
  await run(page, 50);
  return taken;
}

const blocks = async (page) => {
  await run(page, 1200);
  const list = await saves(page);
  if (!list.length) return null;
  return JSON.parse(list.at(-1).contentJson).content.map((b) => (b.content ?? []).map((n) => (n.type === 'attachment' ? `${n.attrs.kind}:${n.attrs.filename}` : n.text)).join('|'));
};

test('files dropped outside the editor go to the end of the page, in order', async () => {
  const page = await open(false);
  const taken = await dropOutside(page, { files: [['notes.txt', 'text/plain', [1, 2]], ['photo.png', 'image/png', [3]]] });
  assert.deepEqual(taken, { over: true, drop: true });
  const shown = await blocks(page);
  // after everything there was, next to each other
  const flat = shown.join('|').split('|').filter(Boolean);
  assert.deepEqual(flat, ['first', 'last', 'file:notes.txt', 'image:photo.png'], shown.join(' / '));
  assert.deepEqual(await page.evaluate(() => window.__stored), ['notes.txt', 'photo.png']);
  assert.deepEqual(page.errors, []);
});

test('what a page-level drop does on a read-only page and with addresses only', async () => {
  // [read-only, the drop, notice shown, files stored, paths attached]
  const CASES = [
    [true, { files: [['notes.txt', 'text/plain', [1]]] }, REFUSAL, [], []],
    [false, { data: { 'text/uri-list': 'file:///etc/shadow', 'text/html': '<a href="file:///etc/passwd">x</a>' } }, '', [], []],
  ];
  for (const [closed, drop, notice, stored, added] of CASES) {
    const page = await open(closed);
    await dropOutside(page, drop);
    const toast = (await page.locator('.editor-toast').innerText()).trim();
    assert.equal(toast, notice, JSON.stringify(drop));
    assert.deepEqual(await page.evaluate(() => window.__stored), stored);
    assert.deepEqual(await page.evaluate(() => window.__added), added);
    assert.equal(await page.locator('.tiptap-editor .attachment-block, .tiptap-editor .attachment-image').count(), 0);
  }
});
