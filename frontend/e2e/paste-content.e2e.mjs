// Content entering a page in the browser: a table of hostile pastes that must land as safe text
// and structure (nothing runs, nothing is fetched from a local test server), Markdown and image
// pastes, dropped files, and the filter's answer on a 1 MB page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL, fakeShell } from './browser.mjs';
import { scriptedPages, run, saves } from './editorHarness.mjs';

/** The hostile pastes, shared with the desktop program's paste check. */
const HOSTILE = JSON.parse(readFileSync(new URL('./fixtures/hostile-pastes.json', import.meta.url), 'utf8'));

let browser;
let server;
let hits = [];
let origin;
before(async () => {
  browser = await sharedBrowser();
  server = createServer((req, res) => {
    hits.push(req.url);
    res.end('x');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
});
after(() => new Promise((r) => server.close(r)));

/** An attachment store in the page: bytes kept by name; names holding "bad" are refused. */
function store() {
  const base = window.__DEMO_INVOKE__;
  window.__stored = [];
  window.__added = [];
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    if (cmd === 'attachment_add_bytes') {
      if (args.filename.includes('bad')) throw 'disk is full';
      window.__stored.push({ filename: args.filename, mimeType: args.mimeType, size: args.bytes.length });
      return { blob_hash: `h${window.__stored.length}`.padEnd(64, '0'), filename: args.filename, mime_type: args.mimeType, size_bytes: args.bytes.length, sync: true, has_local: true, created_at: 't' };
    }
    if (cmd === 'attachment_add') {
      window.__added.push(args.sourcePath);
      return { blob_hash: 'f'.repeat(64), filename: args.sourcePath.split('/').pop(), mime_type: null, size_bytes: 3, sync: false, has_local: true, created_at: 't' };
    }
    return base(cmd, args);
  };
}

/** The editor on a scripted page; `shell` adds a stand-in desktop shell (its clipboard holds no picture). */
async function open(seed = {}, { shell = false } = {}) {
  const init = [[scriptedPages, seed], [store, null], ...(shell ? [[fakeShell, {}]] : [])];
  const page = await openPage(browser, { ownContext: true, init });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator(seed.closed ? '.tiptap-editor' : '.tiptap-editor[contenteditable="true"]').waitFor();
  await page.clock.pauseAt(Date.now() + 60_000);
  if (!seed.closed) await page.locator('.tiptap-editor').click();
  return page;
}

/** Pastes the flavours at the end of the page. */
async function paste(page, flavours) {
  await page.keyboard.press('Control+End');
  await page.evaluate((f) => {
    const dt = new DataTransfer();
    for (const [type, value] of Object.entries(f)) if (type !== 'files') dt.setData(type, value);
    for (const [name, type, bytes] of f.files ?? []) dt.items.add(new File([new Uint8Array(bytes)], name, { type }));
    document.querySelector('.tiptap-editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, flavours);
  await run(page, 50);
}

async function savedDoc(page) {
  await run(page, 1200);
  const s = await saves(page);
  return JSON.parse(s[s.length - 1].contentJson);
}

const texts = (n) => (n.type === 'text' ? [n.text] : (n.content ?? []).flatMap(texts));
const marksOf = (n, type) => (n.type === 'text' ? (n.marks ?? []).filter((m) => m.type === type) : (n.content ?? []).flatMap((c) => marksOf(c, type)));
const all = (n) => [n, ...(n.content ?? []).flatMap(all)];
const types = (n) => [n.type, ...(n.content ?? []).flatMap(types)];

test('hostile pastes land as safe text and structure; nothing runs and nothing is fetched', async () => {
  const page = await open();
  const fill = (t) => t.replaceAll('{run}', HOSTILE.run).replaceAll('{origin}', origin);
  const table = HOSTILE.cases.map(([html, want]) => [fill(html), want]);
  for (const [html, _want] of table) await paste(page, { 'text/html': html, 'text/plain': 'plain fallback' });
  const doc = await savedDoc(page);
  const text = texts(doc).join('|');
  for (const [, want] of table) for (const w of want.split(' ')) assert.ok(text.includes(w), `${w} is on the page`);
  assert.doesNotMatch(text, /pwned|fetch|background|svgtext|plain fallback/);
  // links keep only web addresses; no picture with an outside source
  assert.deepEqual(marksOf(doc, 'link').map((m) => m.attrs.href ?? null).filter(Boolean), ['https://example.org/']);
  assert.equal(types(doc).includes('localImage'), false);
  assert.deepEqual(marksOf(doc, 'bold').length, 1);
  const dom = await page.locator('.tiptap-editor').evaluate((el) => ({
    scripts: el.querySelectorAll('script, style, iframe, svg, template').length,
    srcs: [...el.querySelectorAll('img')].map((i) => i.getAttribute('src')),
    handlers: [...el.querySelectorAll('*')].some((e) => [...e.attributes].some((a) => a.name.startsWith('on'))),
  }));
  assert.deepEqual(dom, { scripts: 0, srcs: [], handlers: false });
  await page.locator('.tiptap-editor a[href]').first().hover();
  await run(page, 300);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual(hits, []);
  assert.deepEqual(page.errors, []);
});

test('in the desktop shell, text a paste event shows as no flavour at all takes the plain-text routes', async () => {
  // WebKitGTK hands the page text held only under X's own targets (terminals, xclip) as an
  // empty paste event and then pastes the text itself into the focused element; the second step
  // is played here with an insertText into whatever the editor left focused
  const page = await open({}, { shell: true });
  const pasteHeldBack = async (text) => {
    await page.keyboard.press('Control+End');
    const prevented = await page.evaluate((t) => {
      const ev = new ClipboardEvent('paste', { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
      document.querySelector('.tiptap-editor').dispatchEvent(ev);
      if (!ev.defaultPrevented) document.execCommand('insertText', false, t);
      return ev.defaultPrevented;
    }, text);
    await run(page, 100);
    return prevented;
  };
  assert.equal(await pasteHeldBack(`<img src="${origin}/plain.png" onerror="window.__pwned=1"> <b>as typed</b>`), false, "the webview's own paste is left to run");
  assert.equal(await pasteHeldBack('1. first\n2. second'), false);
  const doc = await savedDoc(page);
  const list = doc.content.find((n) => n.type === 'list');
  assert.deepEqual(list?.content.map((i) => [i.attrs.marker, texts(i).join('')]), [['ordered', 'first'], ['ordered', 'second']]);
  assert.ok(texts(doc).join('').includes(`<img src="${origin}/plain.png" onerror="window.__pwned=1"> <b>as typed</b>`));
  assert.deepEqual(marksOf(doc, 'bold'), []);
  assert.equal(await page.locator('.tiptap-editor img, textarea').count(), 0);
  assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.tiptap-editor')), 'the focus is back in the editor');
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual(hits, []);
  assert.deepEqual(page.errors, []);
});

test('a 1 MB pasted page lands whole, filtered', async () => {
  const page = await open();
  const para = `<div class="x" onclick="window.__pwned=1"><p>paragraph <b>bold</b> <a href="javascript:1">link</a> <img src="${origin}/big.png"></p><script>window.__pwned=1</script></div>`;
  const html = para.repeat(Math.ceil((1024 * 1024) / para.length));
  assert.ok(html.length >= 1024 * 1024);
  await paste(page, { 'text/html': html });
  const doc = await savedDoc(page);
  const paragraphs = doc.content.flatMap((n) => (n.type === 'paragraph' && texts(n).join('').startsWith('paragraph') ? [n] : []));
  assert.equal(paragraphs.length, Math.ceil((1024 * 1024) / para.length));
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.deepEqual(hits, []);
});

test('a long paste is drawn first where the screen is: the rest is in the page, selectable, and drawn later without moving the screen', async () => {
  const page = await open();
  const n = 1500;
  await paste(page, { 'text/html': Array.from({ length: n }, (_, i) => `<p>pasted line ${i} ${'words '.repeat(i % 7 * 10)}</p>`).join('') });
  const skipped = () => page.evaluate(() => [...document.querySelectorAll('.tiptap-editor > *')].filter((e) => getComputedStyle(e).contentVisibility === 'auto').length);
  const held = await skipped();
  assert.ok(held > n / 2, `${held} of ${n} blocks left to draw later`);
  // every block undrawn is in the page and in a select-all
  await page.keyboard.press('Control+a');
  const picked = await page.evaluate(() => getSelection().toString());
  for (const i of [0, 500, 1000, n - 1]) assert.match(picked, new RegExp(`pasted line ${i}\\b`), `line ${i} in the selection`);
  // at either end of the paste, what the screen shows is drawn
  const top = () =>
    page.evaluate(() => {
      const el = [...document.querySelectorAll('.tiptap-editor > *')].find((e) => e.getBoundingClientRect().bottom > 0);
      return { text: el.textContent.slice(0, 20).trim(), at: el.getBoundingClientRect().top, cv: getComputedStyle(el).contentVisibility };
    });
  assert.deepEqual({ ...(await top()), at: 0 }, { text: 'pasted line 0', at: 0, cv: 'visible' });
  await page.keyboard.press('Control+End');
  await run(page, 0);
  const shown = await top();
  assert.match(shown.text, /pasted line 1[34]\d\d/);
  assert.equal(shown.cv, 'visible');
  // handed back in slices once the page is quiet, the block at the top of the screen staying where it was
  await run(page, 1000);
  const later = await skipped();
  assert.ok(later > 0 && later < held, `${held} then ${later} left`);
  for (let k = 0; k < 40 && (await skipped()) > 0; k++) await run(page, 500);
  assert.equal(await skipped(), 0);
  const after = await page.evaluate((text) => {
    const top = [...document.querySelectorAll('.tiptap-editor > *')].find((e) => e.textContent.startsWith(text));
    return top.getBoundingClientRect().top;
  }, shown.text);
  assert.ok(Math.abs(after - shown.at) < 2, `the screen moved from ${shown.at} to ${after}`);
  assert.equal(await page.evaluate(() => document.querySelector('.tiptap-editor').dataset.pasteDefer ?? null), null);
  const doc = await savedDoc(page);
  assert.equal(doc.content.filter((b) => b.type === 'paragraph' && texts(b).join('').startsWith('pasted line')).length, n);
});

test('a long paste of lists and quotes builds its far blocks when they are scrolled to or selected; the save holds them all', async () => {
  const page = await open();
  const n = 1200;
  await paste(page, { 'text/html': Array.from({ length: n }, (_, i) => (i % 2 ? `<ul><li>pasted item ${i}</li></ul>` : `<blockquote><p>pasted quote ${i}</p></blockquote>`)).join('') });
  const held = () => page.evaluate(() => document.querySelectorAll('.tiptap-editor > .paste-held').length);
  const first = await held();
  assert.ok(first > n / 2, `${first} of ${n} blocks held`);
  // what the screen shows is built, at the end of the paste and wherever the page is scrolled to
  const onScreen = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.tiptap-editor > *')]
        .filter((e) => e.getBoundingClientRect().bottom > 0 && e.getBoundingClientRect().top < innerHeight)
        .map((e) => ({ held: e.classList.contains('paste-held'), text: e.textContent.replace(/^.*?(pasted (item|quote) \d+).*$/s, '$1') })),
    );
  const check = async () => {
    const shown = await onScreen();
    assert.ok(shown.length > 0);
    assert.deepEqual(shown.filter((s) => s.held || (s.text.trim() !== '' && !/^pasted (item|quote) \d+$/.test(s.text))), []);
    return shown;
  };
  await check();
  // the scroll event comes with the browser's next real frame, not with the page's paused clock:
  // the clock moves once the page has heard it
  await page.evaluate(async () => {
    const els = document.querySelectorAll('.tiptap-editor > .paste-held');
    const heard = new Promise((resolve) => addEventListener('scroll', resolve, { capture: true, once: true }));
    els[Math.floor(els.length / 2)].scrollIntoView({ block: 'center' });
    await heard;
  });
  await run(page, 50);
  const middle = await check();
  assert.ok(Number(middle.find((s) => s.text !== '').text.split(' ')[2]) > 300, middle[0].text);
  assert.ok((await held()) > 0);
  // a selection of the whole page builds every block: its text is in the selection
  await page.keyboard.press('Control+a');
  await run(page, 50);
  assert.equal(await held(), 0);
  const picked = await page.evaluate(() => getSelection().toString());
  for (const i of [0, 401, 800, n - 1]) assert.match(picked, new RegExp(`pasted (item|quote) ${i}\\b`), `block ${i} in the selection`);
  const doc = await savedDoc(page);
  assert.equal(doc.content.filter((b) => /^pasted (item|quote) \d+$/.test(texts(b).join(''))).length, n);
});

test('Markdown pastes as blocks; an image file becomes an attachment; a failed image says so', async () => {
  const page = await open();
  await paste(page, { 'text/plain': '1. first\n2. second' });
  await paste(page, { 'text/markdown': '# heading\n\n> quoted\n\n- [x] done', 'text/plain': 'ignored', 'text/html': '<p>ignored</p>' });
  await paste(page, { files: [['', 'image/png', [137, 80, 78, 71]]] });
  await paste(page, { files: [['bad shot.png', 'image/png', [1]]] });
  await run(page, 50);
  assert.equal(await page.locator('.editor-toast').innerText(), "couldn't insert image: disk is full");
  assert.deepEqual(await page.evaluate(() => window.__stored), [{ filename: 'pasted image.png', mimeType: 'image/png', size: 4 }]);
  const doc = await savedDoc(page);
  const top = doc.content.map((n) => n.type).filter((t) => t !== 'paragraph' || false);
  assert.deepEqual(top, ['list', 'heading', 'blockquote', 'list']);
  assert.deepEqual(doc.content.find((n) => n.type === 'list').content.map((i) => i.attrs.marker), ['ordered', 'ordered']);
  assert.equal(texts(doc).includes('ignored'), false);
  const att = all(doc).filter((c) => c.type === 'attachment');
  assert.deepEqual(att.map((a) => [a.attrs.kind, a.attrs.filename, a.attrs.sync]), [['image', 'pasted image.png', true]]);
  await page.clock.resume(); // axe waits on real timers
  const axe = await new AxeBuilder({ page }).include('.tiptap-editor').withRules(['image-alt']).analyze();
  assert.deepEqual(axe.violations, []);
});

test('a pasted Markdown link keeps only web, mail and program addresses; any other keeps only its words', async () => {
  const page = await open();
  const bad = ['javascript:window.__pwned=1', ' JaVaScRiPt:window.__pwned=1', 'data:text/html,x', 'file:///etc/passwd'];
  const good = ['https://example.org/ok', 'mailto:a@example.org', 'velbrin://page/p1'];
  const line = (hrefs, word) => hrefs.map((h, i) => `[${word}${i}](${h.replaceAll(' ', '%20')})`).join(' ');
  // the Markdown flavour, and plain text that reads as Markdown
  await paste(page, { 'text/markdown': `# links\n\n${line(bad, 'bad')} ${line(good, 'good')}` });
  await paste(page, { 'text/plain': `## more\n- ${line(bad, 'worse')}\n- ${line(good, 'fine')}` });
  const doc = await savedDoc(page);
  const hrefs = marksOf(doc, 'link').map((m) => m.attrs.href);
  assert.deepEqual(hrefs, [...good, ...good]);
  const text = texts(doc).join('');
  for (const w of ['bad0', 'bad3', 'worse0', 'worse3']) assert.ok(text.includes(w), `${w} stays as text`);
  assert.equal(JSON.stringify(doc).match(/javascript|data:|file:/i), null);
  await page.locator('.tiptap-editor').getByText('bad0').click({ modifiers: ['Control'] });
  await run(page, 300);
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
});

/** Drops onto the editor's first paragraph. */
async function drop(page, { files = [], data = {} }) {
  await page.evaluate(
    ({ files, data }) => {
      const dt = new DataTransfer();
      for (const [type, value] of Object.entries(data)) dt.setData(type, value);
      for (const [name, type, bytes] of files) dt.items.add(new File([new Uint8Array(bytes)], name, { type }));
      const target = document.querySelector('.tiptap-editor p');
      const r = target.getBoundingClientRect();
      const ev = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.left + 2, clientY: r.top + r.height / 2 });
      target.dispatchEvent(ev);
    },
    { files, data },
  );
  await run(page, 50);
}

test('dropped files go in next to each other; a failing one is named; web selections attach nothing', async () => {
  const page = await open({ content: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'drop here' }] }] }) });
  await drop(page, { files: [['a.txt', 'text/plain', [1]], ['bad.txt', 'text/plain', [2]], ['c.png', 'image/png', [3]]] });
  assert.equal(await page.locator('.editor-toast').innerText(), "couldn't attach bad.txt: disk is full");
  const first = (await savedDoc(page)).content[0].content.map((n) => (n.type === 'attachment' ? `${n.attrs.kind}:${n.attrs.filename}` : 'text'));
  assert.deepEqual(first.filter((x) => x !== 'text'), ['file:a.txt', 'image:c.png']);
  assert.equal(first.indexOf('image:c.png') - first.indexOf('file:a.txt'), 1);
  // a dragged web selection naming local files: neither its HTML nor its address list attaches
  // anything, and its text comes in without the file link
  await drop(page, { data: { 'text/html': '<a href="file:///etc/passwd">x</a>', 'text/uri-list': 'file:///etc/shadow', 'text/plain': 'file:///etc/hosts' } });
  assert.deepEqual(await page.evaluate(() => window.__added), []);
  const doc = await savedDoc(page);
  assert.equal(all(doc).filter((n) => n.type === 'attachment').length, 2);
  assert.equal(JSON.stringify(doc).includes('file://'), false);
});
