// Writing around page changes and sync pulls: the first key after a page change lands in the
// page, a pull never puts older text into the editor than what was just written (while a save
// waits, and while it fails), and a stored document that cannot be read is never saved over.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL, fakeShell } from './browser.mjs';
import { run, saves } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

// A scripted store the test can change from outside (window.__store: pages by id), every save
// recorded in window.__saves, and saves failing while window.__failSaves is above 0.
function store(seed) {
  const d = new Date();
  const local = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const page = (id, n, content) => ({
    id, date: local, page_number: n, is_open: true, lineage_id: null, what_matters_now: 'w',
    created_at: `${local}T0${n}:00:00Z`, content_json: content,
  });
  const pages = { today: page('today', 1, seed.content ?? null) };
  let made = 1;
  window.__store = pages;
  window.__saves = [];
  window.__failSaves = seed.failSaves ?? 0;
  const withLines = (p) => ({ page: { ...p }, lines: [], session_markers: [] });
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    switch (cmd) {
      case 'check_onboarding_complete':
        return true;
      case 'get_or_create_today':
        return withLines(pages.today);
      case 'create_new_page': {
        const p = page(`page${++made}`, made, null);
        pages[p.id] = p;
        return withLines(p);
      }
      case 'get_page':
        return pages[args.pageId] ? withLines(pages[args.pageId]) : null;
      case 'get_focuses_for_date':
        return Object.values(pages).map((p) => ({ ...p }));
      case 'get_page_count_for_date':
        return Object.keys(pages).length;
      case 'save_page_content':
        window.__saves.push({ pageId: args.pageId, contentJson: args.contentJson, ok: window.__failSaves <= 0 });
        if (window.__failSaves > 0) {
          window.__failSaves--;
          throw 'disk is full';
        }
        pages[args.pageId].content_json = args.contentJson;
        return null;
      default:
        return null;
    }
  };
}

async function open(seed = {}) {
  const page = await openPage(browser, { ownContext: true, init: [[store, seed], [fakeShell, {}]] });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor').waitFor();
  await page.clock.pauseAt(Date.now() + 60_000);
  return page;
}

const textOf = (json) => {
  const out = [];
  const walk = (n) => {
    if (n.text) out.push(n.text);
    (n.content ?? []).forEach(walk);
  };
  walk(JSON.parse(json));
  return out.join('');
};
const doc = (...paras) => JSON.stringify({ type: 'doc', content: paras.map((t) => ({ type: 'paragraph', content: [{ type: 'text', text: t }] })) });
const editorText = (page) => page.locator('.tiptap-editor').innerText().then((t) => t.trim());
const pageShown = (page, id) => page.waitForFunction((want) => document.querySelector('.page-view')?.dataset.pageId === want, id);

test('the first key after "+", "›" or a rail dot lands at the end of the page it opens', async () => {
  const page = await open({ content: doc('first') });
  // today's page is left with the caret at the end of its text, and found so again
  await page.locator('.tiptap-editor p').click();
  await page.keyboard.press('End');
  // [how the page changes, the page it shows]
  const ways = [
    ['+', () => page.locator('.rail-add').click(), 'page2'],
    ['›', () => page.locator('.nav-btn[aria-label="next page"]').click(), 'page3'],
    ['a rail dot', () => page.locator('.rail-dot').first().click(), 'today'],
  ];
  for (const [name, change, id] of ways) {
    await change();
    await run(page, 100);
    await pageShown(page, id);
    await run(page, 100);
    await page.keyboard.type('hello');
    const paragraphs = await page.locator('.tiptap-editor > p').allInnerTexts();
    assert.deepEqual(paragraphs, [id === 'today' ? 'firsthello' : 'hello'], name);
  }
  assert.deepEqual(page.errors, []);
});

test('a pull while a save waits saves first and reloads what was stored after it', async () => {
  const page = await open({ content: doc('shared') });
  await page.locator('.tiptap-editor p').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' mine');
  // another device stored its text meanwhile; the pull arrives before the save timer fired
  await page.evaluate((remote) => {
    window.__store.today.content_json = remote;
    window.__shell.emit('sync-pulled');
  }, doc('theirs'));
  await run(page, 100);
  await run(page, 100);
  assert.equal(await editorText(page), 'shared mine');
  await page.keyboard.type('!');
  await run(page, 5000);
  const list = await saves(page);
  assert.ok(list.length >= 1);
  assert.ok(list.every((s) => textOf(s.contentJson).startsWith('shared mine')), JSON.stringify(list.map((s) => textOf(s.contentJson))));
  assert.equal(textOf(list[list.length - 1].contentJson), 'shared mine!');
  assert.deepEqual(page.errors, []);
});

test('a pull while a save fails waits for its retry and keeps the writing shown', async () => {
  const page = await open({ content: doc('shared'), failSaves: 2 });
  await page.locator('.tiptap-editor p').click();
  await page.keyboard.press('End');
  await page.keyboard.type(' mine');
  await run(page, 1000); // the save fails and waits 2 s for its retry
  assert.equal(await page.getByRole('alert').count(), 1);
  await page.evaluate((remote) => {
    window.__store.today.content_json = remote;
    window.__shell.emit('sync-pulled');
  }, doc('theirs'));
  await run(page, 500);
  assert.equal(await editorText(page), 'shared mine', 'nothing is reloaded while the save fails');
  await run(page, 2000); // the retry fails again
  assert.equal(await editorText(page), 'shared mine');
  await run(page, 5000); // the retry goes through; the page read after it holds the writing
  await run(page, 100);
  assert.equal(await editorText(page), 'shared mine');
  assert.equal(textOf(await page.evaluate(() => window.__store.today.content_json)), 'shared mine');
  await page.keyboard.type('!');
  await run(page, 1000);
  const last = (await saves(page)).at(-1);
  assert.equal(textOf(last.contentJson), 'shared mine!');
  assert.deepEqual(page.errors, []);
});

test('a stored document with a node this version does not know opens read-only and is never saved over', async () => {
  const stored = JSON.stringify({
    type: 'doc',
    content: [
      { type: 'paragraph', content: [{ type: 'text', text: 'from a newer device' }] },
      { type: 'hologram', attrs: { depth: 3 } },
    ],
  });
  const page = await open({ content: stored });
  const notice = page.locator('.page-unreadable');
  await notice.waitFor();
  assert.match(await notice.innerText(), /can't be opened here: it holds "hologram", which this version does not know/);
  assert.equal(await page.locator('.tiptap-editor').getAttribute('contenteditable'), 'false');
  await page.locator('.tiptap-editor').click();
  await page.keyboard.type('overwrite?');
  await run(page, 5000);
  // leaving the page, and the page being hidden, send nothing for it either
  await page.locator('.rail-add').click();
  await run(page, 200);
  await pageShown(page, 'page2');
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  await run(page, 5000);
  assert.deepEqual((await saves(page)).filter((s) => s.pageId === 'today'), []);
  assert.equal(await page.evaluate(() => window.__store.today.content_json), stored, 'the stored text is byte for byte the same');
  assert.equal(await page.locator('.page-unreadable').count(), 0, 'the next page opens normally');
  assert.equal(await page.locator('.tiptap-editor').getAttribute('contenteditable'), 'true');
  assert.deepEqual(page.errors, []);
});

// The editor's module held back until `release` is called: what the page shows before it comes.
async function openHeld(seed) {
  const page = await openPage(browser, { ownContext: true, init: [[store, seed], [fakeShell, {}]] });
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(/\/assets\/EditorFrame-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator('.page-view .stored-doc').waitFor();
  return { page, release };
}
const blockBoxes = (page, sel) =>
  page.evaluate((s) => [...document.querySelectorAll(s)].map((e) => {
    const r = e.getBoundingClientRect();
    return [e.tagName, e.className.replace(/\s*chrome-on/, ''), Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }), sel);

test('the stored page is drawn before the editor comes, which takes its place without moving a line and saves nothing', async () => {
  const rich = JSON.stringify({
    type: 'doc',
    content: [
      { type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: 'morning' }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'a ' }, { type: 'text', marks: [{ type: 'bold' }], text: 'long' }, { type: 'text', text: ' line that wraps '.repeat(8) }] },
      { type: 'list', attrs: { blockTitle: 'to do' }, content: [{ type: 'listItem', attrs: { marker: 'task', checked: true }, content: [{ type: 'paragraph', content: [{ type: 'text', text: 'tea' }] }] }] },
      { type: 'codeBlock', attrs: { language: 'sh' }, content: [{ type: 'text', text: 'ls\npwd' }] },
      { type: 'paragraph' },
      { type: 'paragraph', content: [{ type: 'text', text: 'end' }] },
    ],
  });
  const { page, release } = await openHeld({ content: rich });
  assert.equal(await page.locator('.tiptap-editor').count(), 0, 'no editor yet');
  assert.match(await page.locator('.stored-doc').innerText(), /morning[\s\S]*tea[\s\S]*pwd[\s\S]*end/);
  const drawn = await blockBoxes(page, '.page-view .stored-doc > *');
  release();
  await page.locator('.page-view .tiptap-editor[contenteditable="true"]').waitFor();
  assert.equal(await page.locator('.stored-doc').count(), 0, 'the stored drawing is gone');
  assert.deepEqual(await blockBoxes(page, '.page-view .tiptap-editor > *'), drawn);
  await run(page, 5000);
  assert.deepEqual(await saves(page), []);
  assert.deepEqual(page.errors, []);
});

test('a click and keys on the stored page before the editor comes are written where the click was', async () => {
  const { page, release } = await openHeld({ content: doc('first line', 'second line') });
  // the caret put just after "first", then typing, Enter and a key taken back
  const at = await page.evaluate(() => {
    const p = document.querySelector('.stored-doc p');
    const text = document.createTreeWalker(p, NodeFilter.SHOW_TEXT).nextNode();
    const range = document.createRange();
    range.setStart(text, 5);
    range.setEnd(text, 5);
    const r = range.getBoundingClientRect();
    return { x: r.left + 1, y: r.top + r.height / 2 };
  });
  await page.mouse.click(at.x, at.y);
  await page.keyboard.type(' ,');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('!');
  await page.keyboard.press('Enter');
  await page.keyboard.type('new');
  await run(page, 2000);
  assert.deepEqual(await saves(page), [], 'nothing is saved before the editor holds the page');
  release();
  await page.locator('.page-view .tiptap-editor[contenteditable="true"]').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.tiptap-editor > p').length === 3);
  assert.deepEqual(await page.locator('.tiptap-editor > p').allInnerTexts(), ['first !', 'new line', 'second line']);
  await page.keyboard.type('r');
  assert.deepEqual(await page.locator('.tiptap-editor > p').allInnerTexts(), ['first !', 'newr line', 'second line'], 'the caret stays after the replayed keys');
  await run(page, 2000);
  assert.equal(textOf((await saves(page)).at(-1).contentJson), 'first !newr linesecond line');
  assert.deepEqual(page.errors, []);
});
