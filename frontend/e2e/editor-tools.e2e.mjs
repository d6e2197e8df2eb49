// The editor's writing tools in the browser: the "/" and "@" menus, reference chips, the block
// handles, action sheet and toolbars, find and replace, block copy and drag, and all of them
// refused on a page that cannot be written.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { scriptedPages, run, saves, settle } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const t = (text) => (text ? [{ type: 'text', text }] : undefined);
const p = (text, attrs) => ({ type: 'paragraph', ...(attrs ? { attrs } : {}), ...(text ? { content: t(text) } : {}) });
const li = (marker, ...content) => ({ type: 'listItem', attrs: { marker, checked: false }, content });
const doc = (...content) => JSON.stringify({ type: 'doc', content });

/** A compact form of a document: type[marker](children), text in quotes, ids left out. */
function shape(n) {
  if (n.type === 'text') return JSON.stringify(n.text);
  let tag = n.type === 'listItem' ? n.attrs.marker : n.type === 'heading' ? `h${n.attrs.level}` : n.type;
  if (n.type === 'pageRef') tag = `pageRef[${n.attrs.targetId ?? ''}|${n.attrs.labelSnapshot ?? ''}]`;
  if (n.type === 'pinRef') tag = `pinRef[${n.attrs.pinId ?? ''}|${n.attrs.labelSnapshot ?? ''}]`;
  if (n.type === 'attachment') tag = `attachment[${n.attrs.kind}]`;
  const titled = n.attrs?.blockTitle ? `${tag}[${n.attrs.blockTitle}]` : tag;
  const kids = (n.content ?? []).map(shape).join(' ');
  return kids ? `${titled}(${kids})` : titled;
}

/**
 * Trails, pins and the commands the menus and chips ask, on top of the scripted pages; the
 * attachment store refuses until it exists, as the native side does today.
 */
function references(seed) {
  const base = window.__DEMO_INVOKE__;
  const trails = [{ id: 'tr1', name: 'garden', mode: 'discrete', parent_id: null, created_at: 'x' }];
  const pins = [{ id: 'pin1', title: 'soil recipe', content: 'two parts compost', scope_label: 'garden', lineage_id: 'tr1', updated_at: 'u1' }];
  const others = { other: { id: 'other', date: '2026-01-02', page_number: 1, what_matters_now: 'tomatoes', lineage_id: 'tr1', content_json: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'stake them early' }] }] }), updated_at: 'u' } };
  window.__trails = trails;
  window.__others = others;
  const mention = (pg) => ({ page_id: pg.id, date: pg.date, page_number: pg.page_number, what_matters_now: pg.what_matters_now, lineage_id: pg.lineage_id, lineage_mode: pg.lineage_id ? 'discrete' : null });
  let made = 100;
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    switch (cmd) {
      case 'get_or_create_today': {
        const r = await base(cmd, args);
        if (seed.closed) r.page.is_open = false;
        return r;
      }
      case 'get_lineages':
        return trails;
      case 'create_lineage': {
        const tr = { id: `tr${++made}`, name: args.name, mode: args.mode, parent_id: args.parentId, created_at: 'x' };
        trails.push(tr);
        return tr;
      }
      case 'create_new_page': {
        const r = await base(cmd, args);
        others[r.page.id] = r.page;
        return r;
      }
      case 'set_focus_lineage':
        if (others[args.pageId]) others[args.pageId].lineage_id = args.lineageId;
        return null;
      case 'search_pages_for_mention':
        return Object.values(others).filter((pg) => `${pg.what_matters_now} garden`.includes(args.query)).map(mention);
      case 'get_page_for_mention':
        return others[args.pageId] ? mention(others[args.pageId]) : null;
      case 'get_page':
        return others[args.pageId] ? { page: others[args.pageId], lines: [], session_markers: [] } : base(cmd, args);
      case 'search_pins_for_mention':
        return pins.filter((x) => `${x.title} ${x.content}`.includes(args.query));
      case 'get_pin_for_reference':
        return pins.find((x) => x.id === args.pinId) ?? null;
      case 'get_pins':
        return [];
      case 'attachment_add_bytes':
        throw 'attachments are not stored yet';
      default:
        return base(cmd, args);
    }
  };
}

async function openTools(seed = {}, { clipboard = false } = {}) {
  const page = await openPage(browser, { ownContext: true, init: [[scriptedPages, seed], [references, seed]] });
  if (clipboard) await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator(seed.closed ? '.tiptap-editor' : '.tiptap-editor[contenteditable="true"]').waitFor();
  await page.clock.pauseAt(Date.now() + 60_000);
  return page;
}

/** Shows `content` in today's page through a sync reload, as the keyboard table does. */
async function load(page, content) {
  await run(page, 1200); // a change still waiting would hold the reload back
  await page.evaluate(async (c) => {
    const r = await window.__DEMO_INVOKE__('get_page', { pageId: 'today' });
    r.page.content_json = c;
  }, content);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velbrin:sync-joined')));
  await run(page, 100);
}

async function savedShape(page) {
  await run(page, 1200);
  const list = await saves(page);
  return list.length ? shape(JSON.parse(list.at(-1).contentJson)) : '(no save)';
}
const savedDoc = async (page) => {
  await run(page, 1200);
  return JSON.parse((await saves(page)).at(-1).contentJson);
};

async function caretIn(page, selector, where = 'end') {
  await page.locator(`.tiptap-editor ${selector}`).first().click();
  await run(page, 250);
  await page.keyboard.press(where === 'end' ? 'End' : 'Home');
  await settle();
}

const row = (page, title) => page.locator('.slash-command-row', { has: page.locator('.slash-command-title', { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });

// [item, starting document, expected saved shape]
const SLASH = [
  ['heading 1', doc(p()), 'doc(h1("z") paragraph)'],
  ['heading 3', doc(p()), 'doc(h3("z") paragraph)'],
  ['bullet', doc(p()), 'doc(list(bullet(paragraph("z"))) paragraph)'],
  ['task', doc(p('a')), 'doc(paragraph("a ") list(task(paragraph("z"))) paragraph)'],
  ['numbered', doc(p()), 'doc(list(ordered(paragraph("z"))) paragraph)'],
  ['code block', doc(p()), 'doc(codeBlock("z") paragraph)'],
  ['blockquote', doc(p()), 'doc(blockquote(paragraph("z")) paragraph)'],
  ['divider', doc(p('a')), 'doc(paragraph("a ") horizontalRule paragraph("z"))'],
  ['recipe', doc(p()), 'doc(recipeBlock(paragraph("z") list(ordered(paragraph)) paragraph) paragraph)'],
  ['decision', doc(p()), 'doc(decisionBlock(list(bullet(paragraph("z"))) paragraph paragraph) paragraph)'],
  ['q&a', doc(p()), 'doc(qaBlock(qaPair(paragraph("z") paragraph)) paragraph)'],
  ['strikethrough', doc(p()), 'doc(paragraph("z"))'],
];

test('each "/" item puts its block where the caret was', async () => {
  const page = await openTools();
  const failures = [];
  for (const [item, content, expected] of SLASH) {
    await load(page, content);
    await page.evaluate(() => (window.__saves = []));
    await caretIn(page, 'p');
    // the menu opens at the start of a line or after a space
    await page.keyboard.type(content === doc(p()) ? '/' : ' /');
    await run(page, 30);
    await row(page, item).click();
    await run(page, 50);
    // the caret stays where the item left it (a title slot may have taken it): type into the block
    await page.locator('.tiptap-editor').evaluate(() => {});
    const inSlot = await page.evaluate(() => document.activeElement?.classList.contains('board-title-slot'));
    if (inSlot) await page.keyboard.press('Enter');
    await run(page, 50);
    await page.keyboard.type('z');
    const got = await savedShape(page);
    if (got !== expected) failures.push(`${item}: got ${got}, expected ${expected}`);
    if (await page.locator('.slash-command-menu').count()) failures.push(`${item}: the menu stayed open`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('the "/" menu filters, sizes a table with its grid, and reports an image it cannot store', async () => {
  const page = await openTools();
  await caretIn(page, 'p');
  await page.keyboard.type('/ta');
  await run(page, 30);
  assert.deepEqual(await page.locator('.slash-command-title').allInnerTexts(), ['task', 'table']);
  await page.keyboard.type('b');
  await run(page, 30);
  assert.deepEqual(await page.locator('.slash-command-title').allInnerTexts(), ['table']);
  await page.keyboard.type('x');
  await run(page, 30);
  assert.equal(await page.locator('.slash-command-menu').innerText(), 'no matches');
  await page.keyboard.press('Backspace');
  await run(page, 30);
  assert.deepEqual(await page.locator('.slash-section-header').allInnerTexts(), ['velbrin blocks']);
  await page.keyboard.press('Enter'); // opens the size grid
  await run(page, 30);
  assert.equal(await page.locator('.table-grid-caption').innerText(), '3 × 3');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await run(page, 50);
  const d = await savedDoc(page);
  const table = d.content.find((n) => n.type === 'table');
  assert.deepEqual([table.content.length, table.content[0].content.length, table.content[0].content[0].type], [3, 4, 'tableHeader']);

  // keyboard: ArrowDown wraps, Escape closes without a change
  await load(page, doc(p()));
  await caretIn(page, 'p');
  await page.keyboard.type('/');
  await run(page, 30);
  await page.keyboard.press('ArrowUp');
  await run(page, 10);
  assert.equal(await page.locator('.slash-command-row.selected .slash-command-title').innerText(), 'file');
  await page.keyboard.press('Escape');
  await run(page, 10);
  assert.equal(await page.locator('.slash-command-menu').count(), 0);

  // "/image": the chosen file is refused by the attachment store, so the line goes and a notice says why
  await load(page, doc(p('a')));
  await page.evaluate(() => (window.__saves = []));
  await caretIn(page, 'p');
  await page.keyboard.type(' /');
  await run(page, 30);
  const chooser = page.waitForEvent('filechooser');
  await row(page, 'image').click();
  await (await chooser).setFiles({ name: 'leaf.png', mimeType: 'image/png', buffer: Buffer.from([137, 80, 78, 71]) });
  await run(page, 50);
  assert.match(await page.locator('.editor-toast').innerText(), /^couldn't insert image: attachments are not stored yet$/);
  assert.equal(await savedShape(page), 'doc(paragraph("a "))');
  assert.deepEqual(page.errors, []);
});

test('"@" links a page or a pin, and a new trail\'s pending reference survives the refresh until linked', async () => {
  const page = await openTools({}, {});
  await caretIn(page, 'p');
  await page.keyboard.type('@gard');
  await run(page, 50);
  const rows = await page.locator('.mention-command-row .mention-label').allInnerTexts();
  assert.deepEqual(rows, ['→ garden:tomatoes', 'new trail · gard']);
  assert.deepEqual(await page.locator('.mention-section-header').allInnerTexts(), ['pages', 'create']);
  await page.keyboard.press('Enter');
  await run(page, 50);
  await page.keyboard.type('@soil');
  await run(page, 50);
  await page.locator('.mention-command-row', { hasText: 'soil recipe' }).click();
  await run(page, 50);
  assert.equal(await savedShape(page), 'doc(paragraph(pageRef[other|garden:tomatoes] " " pinRef[pin1|soil recipe] " "))');
  assert.deepEqual(await page.locator('.tiptap-editor .page-ref-label').allInnerTexts(), ['garden:tomatoes']);

  // a new trail: the chip waits with an empty target through a refresh, then is linked and saved
  await page.keyboard.type('@herbs');
  await run(page, 50);
  assert.deepEqual(await page.locator('.mention-command-row .mention-label').allInnerTexts(), ['new trail · herbs']);
  await page.keyboard.press('Tab'); // the create row's mode toggles
  await run(page, 10);
  assert.equal(await page.locator('.mention-command-row.selected .mention-mode').innerText(), 'continuous');
  await page.evaluate(() => (window.__saves = []));
  await page.keyboard.press('Enter');
  await run(page, 100);
  const d = await savedDoc(page);
  const refs = [];
  JSON.stringify(d, (k, v) => (v && v.type === 'pageRef' && refs.push(v.attrs), v));
  const herbs = refs.find((a) => a.labelSnapshot === 'herbs');
  assert.ok(herbs, 'the pending reference was kept');
  assert.match(herbs.targetId, /^page\d+$/);
  const trail = await page.evaluate(() => window.__trails.at(-1));
  assert.deepEqual([trail.name, trail.mode, trail.parent_id], ['herbs', 'continuous', null]);
  assert.deepEqual(page.errors, []);
});

test('a chip follows its target: renamed label, deleted page, and no edits on a read-only page', async () => {
  const content = doc({ type: 'paragraph', content: [{ type: 'pageRef', attrs: { targetId: 'other', labelSnapshot: 'old name' } }, { type: 'pageRef', attrs: { targetId: 'gone', labelSnapshot: 'lost' } }] });
  const page = await openTools({ content });
  await run(page, 100);
  assert.deepEqual(await page.locator('.tiptap-editor .page-ref-label').allInnerTexts(), ['garden:tomatoes', '(deleted: lost)']);
  assert.equal(await page.locator('.page-ref--deleted').count(), 1);
  // the refreshed label is stored, outside the undo history
  const d = await savedDoc(page);
  assert.equal(d.content[0].content[0].attrs.labelSnapshot, 'garden:tomatoes');
  await page.locator('.page-ref-remove').click();
  await run(page, 50);
  assert.equal(await savedShape(page), 'doc(paragraph(pageRef[other|garden:tomatoes]))');

  const ro = await openTools({ content, closed: true });
  await run(page, 100);
  await run(ro, 1500);
  assert.deepEqual(await ro.locator('.tiptap-editor .page-ref-label').allInnerTexts(), ['garden:tomatoes', '(deleted: lost)']);
  assert.equal(await ro.locator('.page-ref-remove').count(), 0);
  assert.deepEqual(await saves(ro), []);
});
