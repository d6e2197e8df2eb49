// The editor's writing tools in the browser: the "/" and "@" menus, reference chips, the block
// handles, action sheet and toolbars, find and replace, block copy and drag, and all of them
// refused on a page that cannot be written.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { scriptedPages, run, saves, settle, axeOnClock } from './editorHarness.mjs';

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

async function selectParagraph(page, selector = 'p') {
  await caretIn(page, selector, 'end');
  await page.keyboard.press('Shift+Home');
  await run(page, 30);
}

test('the link row takes web, mail and own addresses only', async () => {
  const page = await openTools();
  // [typed address, the link stored or null]
  const CASES = [
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['data:text/html,<b>x</b>', null],
    [' JavaScript:alert(1)', null],
    ['https://example.org/a', 'https://example.org/a'],
    ['mailto:me@example.org', 'mailto:me@example.org'],
    ['velbrin://page/other', 'velbrin://page/other'],
    ['example.org', 'https://example.org'],
  ];
  const failures = [];
  for (const [typed, want] of CASES) {
    await load(page, doc(p('word')));
    await page.evaluate(() => (window.__saves = []));
    await selectParagraph(page);
    await page.locator('.bubble-menu button[title="link"]').click();
    await run(page, 30);
    await page.locator('.bubble-menu .link-input').fill(typed);
    await page.locator('.bubble-menu .link-input').press('Enter');
    await run(page, 30);
    await page.keyboard.press('Escape');
    await page.keyboard.press('End');
    await page.keyboard.type('z');
    const d = await savedDoc(page).catch(() => null);
    if (!d) {
      // a refused address leaves the page as it was
      if (want !== null || (await page.locator('.tiptap-editor a').count()) !== 0) failures.push(`${typed}: nothing saved`);
      continue;
    }
    const href = d.content[0].content[0].marks?.find((m) => m.type === 'link')?.attrs.href ?? null;
    if (href !== want) failures.push(`${typed}: stored ${href}, expected ${want}`);
  }
  assert.deepEqual(failures, []);
  // an address pasted as a link by the link extension itself is held to the same rule
  await load(page, doc(p()));
  await caretIn(page, 'p');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/html', '<a href="javascript:alert(1)">click</a>');
    document.querySelector('.tiptap-editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await run(page, 50);
  assert.equal(await page.locator('.tiptap-editor a').count(), 0);
  assert.deepEqual(page.errors, []);
});

test('each conversion from the action sheet keeps the block\'s pin id', async () => {
  const page = await openTools();
  const pinned = { type: 'list', attrs: { pinId: 'P1', blockTitle: 'plan' }, content: [li('bullet', p('one')), li('bullet', p('two'))] };
  // [target label, expected shape of the first block]
  const CASES = [
    ['numbered list', 'list[plan](ordered(paragraph("one")) ordered(paragraph("two")))'],
    ['task list', 'list[plan](task(paragraph("one")) task(paragraph("two")))'],
    ['outline', 'blockquote[plan](paragraph("one") paragraph("two"))'],
    ['q&a', 'qaBlock[plan](qaPair(paragraph("one") paragraph("two")))'],
    ['code block', 'codeBlock[plan]("one\\ntwo")'],
    ['plain paragraphs', 'paragraph("one")'],
  ];
  const failures = [];
  for (const [label, expected] of CASES) {
    await load(page, doc(pinned));
    await page.evaluate(() => (window.__saves = []));
    // the chip shows while its block is hovered
    await page.locator('.tiptap-editor > .block-shell').first().hover();
    await page.locator('.tiptap-editor .block-type-chip').first().click();
    await run(page, 50);
    await page.getByRole('button', { name: 'convert to…' }).click();
    await run(page, 30);
    await page.locator('.convert-target', { hasText: new RegExp(`^${label}$`) }).click();
    await run(page, 50);
    await page.keyboard.type('');
    const d = await savedDoc(page).catch(() => null);
    const first = d?.content?.[0];
    const got = first ? shape(first) : '(no save)';
    if (got !== expected || first?.attrs?.pinId !== 'P1') failures.push(`${label}: got ${got} pin ${first?.attrs?.pinId}`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('find and replace folds case letter by letter and edits exactly the matched letters', async () => {
  const page = await openTools();
  await load(page, doc(p('İstanbul istanbul')));
  await caretIn(page, 'p', 'start');
  await page.keyboard.press('Control+h');
  await run(page, 30);
  const query = page.locator('.find-bar .find-query');
  // [query, count text]
  for (const [q, count] of [['istanbul', '1 of 2'], ['ISTAN', '1 of 2'], ['stan', '1 of 2'], ['bul i', '1 of 1'], ['x', 'no matches']]) {
    await query.fill(q);
    await run(page, 30);
    assert.equal(await page.locator('.find-count').innerText(), count, q);
  }
  await query.fill('stan');
  await run(page, 30);
  assert.deepEqual(await page.locator('.tiptap-editor .find-match').allInnerTexts(), ['stan', 'stan']);
  await page.locator('.find-replacement').fill('X');
  await page.getByRole('button', { name: 'replace all' }).click();
  await run(page, 30);
  assert.equal(await page.locator('.find-count').innerText(), 'no matches');
  assert.equal(await savedShape(page), 'doc(paragraph("İXbul iXbul"))');
  // replace one: the active match only, then the next one becomes active
  await query.fill('xbul');
  await run(page, 30);
  await page.locator('.find-replacement').fill('');
  await page.getByRole('button', { name: 'replace', exact: true }).click();
  await run(page, 50);
  assert.equal(await savedShape(page), 'doc(paragraph("İ iXbul"))');
  // full folding: "ß" is found as "ss" both ways, a match never ends inside it, and replace all
  // changes every spelling
  await page.getByRole('button', { name: 'close find' }).click();
  await load(page, doc(p('straße STRASSE Strasse')));
  await caretIn(page, 'p', 'start');
  await page.keyboard.press('Control+h');
  await run(page, 30);
  for (const [q, count] of [['STRASSE', '1 of 3'], ['straße', '1 of 3'], ['stras', '1 of 2']]) {
    await query.fill(q);
    await run(page, 30);
    assert.equal(await page.locator('.find-count').innerText(), count, q);
  }
  await query.fill('strasse');
  await run(page, 30);
  await page.locator('.find-replacement').fill('weg');
  await page.getByRole('button', { name: 'replace all' }).click();
  await run(page, 30);
  assert.equal(await page.locator('.find-count').innerText(), 'no matches');
  assert.equal(await savedShape(page), 'doc(paragraph("weg weg weg"))');
  assert.deepEqual(page.errors, []);
});

test('on a long page find paints its matches without marking the text, and follows scrolling', async () => {
  const page = await openTools();
  // 400 blocks: every one holds "Stone" once, the last one "İstone"
  await load(page, doc(...Array.from({ length: 399 }, (_, i) => p(`block ${i} Stone`)), p('last İstone')));
  await caretIn(page, 'p', 'start');
  await page.keyboard.press('Control+h');
  await run(page, 30);
  await page.locator('.find-bar .find-query').fill('stone');
  await run(page, 30);
  assert.equal(await page.locator('.find-count').innerText(), '1 of 400');
  const painted = () =>
    page.evaluate(() => {
      const texts = (name) => [...(CSS.highlights.get(name) ?? [])].map((r) => [r.toString(), r.startContainer.parentElement.closest('p')?.textContent]);
      return { match: texts('find-match'), active: texts('find-match-active') };
    });
  let h = await painted();
  assert.equal(await page.locator('.tiptap-editor .find-match').count(), 0);
  assert.deepEqual(h.active, [['Stone', 'block 0 Stone']]);
  assert.ok(h.match.length > 3 && h.match.length < 200, `painted ${h.match.length}`);
  assert.ok(h.match.every(([text, para]) => text === 'Stone' && para.endsWith(' Stone')));
  // the painted window follows the screen to the end of the page
  await page.locator('.tiptap-editor > p').last().scrollIntoViewIfNeeded();
  await settle(); // the scroll event comes with the next real frame
  await run(page, 50);
  h = await painted();
  assert.ok(h.match.some(([text, para]) => text === 'stone' && para === 'last İstone'), JSON.stringify(h.match.slice(-2)));
  assert.deepEqual(h.active, [['Stone', 'block 0 Stone']]);
  await page.locator('.find-replacement').fill('X');
  await page.getByRole('button', { name: 'replace all' }).click();
  await run(page, 30);
  assert.equal(await page.locator('.find-count').innerText(), 'no matches');
  assert.deepEqual(await painted(), { match: [], active: [] });
  const saved = await savedDoc(page);
  assert.deepEqual([saved.content[0].content[0].text, saved.content.at(-1).content[0].text], ['block 0 X', 'last İX']);
  assert.deepEqual(page.errors, []);
});

test('find-all on a long page counts every match, highlights those on screen and those scrolled to, and replaces them all', async () => {
  const page = await openTools();
  await load(page, doc(...Array.from({ length: 600 }, (_, i) => p(`line ${i} pebble`))));
  await caretIn(page, 'p', 'start');
  await page.keyboard.press('Control+h');
  await run(page, 30);
  // the first frame after the query already shows its matches (read as that frame ends)
  await page.evaluate(() => {
    const field = document.querySelector('.find-bar .find-query');
    field.value = 'pebble';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => (window.__inFirstFrame ??= CSS.highlights.get('find-match')?.size ?? 0);
      ch.port2.postMessage(0);
    });
  });
  await run(page, 30);
  const inFirstFrame = await page.evaluate(() => window.__inFirstFrame);
  assert.ok(inFirstFrame > 5, `${inFirstFrame} matches painted in the first frame`);
  await page.locator('.find-bar .find-query').fill('pebble');
  await run(page, 30);
  assert.equal(await page.locator('.find-count').innerText(), '1 of 600');
  // [line of each painted match, and of each match whose text is on screen], by line number
  const seen = () =>
    page.evaluate(() => {
      const line = (el) => Number(/line (\d+)/.exec(el.closest('p').textContent)[1]);
      const painted = [...CSS.highlights.get('find-match')].map((r) => line(r.startContainer.parentElement)).sort((a, b) => a - b);
      const onScreen = [...document.querySelectorAll('.tiptap-editor > p')]
        .filter((el) => {
          const b = el.getBoundingClientRect();
          return b.bottom > 0 && b.top < innerHeight;
        })
        .map(line);
      return { painted, onScreen };
    });
  const check = ({ painted, onScreen }, label) => {
    assert.ok(onScreen.length > 5, `${label}: ${onScreen.length} lines on screen`);
    // every match on screen is painted (the active one is in its own highlight)
    assert.deepEqual(onScreen.filter((n) => n !== 0 && !painted.includes(n)), [], label);
    // and nothing far off it: at most half a screen's lines either side
    const slack = Math.ceil(onScreen.length / 2);
    assert.ok(painted.every((n) => n >= onScreen[0] - slack && n <= onScreen.at(-1) + slack), `${label}: painted ${painted[0]}..${painted.at(-1)}, on screen ${onScreen[0]}..${onScreen.at(-1)}`);
  };
  check(await seen(), 'at the top');
  await page.locator('.tiptap-editor > p').nth(300).scrollIntoViewIfNeeded();
  await settle(); // the scroll event comes with the next real frame
  await run(page, 50);
  const middle = await seen();
  check(middle, 'in the middle');
  assert.ok(middle.onScreen.includes(300) && !middle.painted.includes(20), JSON.stringify(middle.painted));
  // replace all reaches the matches never drawn
  await page.locator('.find-replacement').fill('shell');
  await page.getByRole('button', { name: 'replace all' }).click();
  await run(page, 30);
  assert.equal(await page.locator('.find-count').innerText(), 'no matches');
  const saved = await savedDoc(page);
  assert.deepEqual(saved.content.map((b) => b.content[0].text).filter((t) => !t.endsWith(' shell')), []);
  assert.equal(saved.content.length, 600);
  assert.deepEqual(page.errors, []);
});

test('a long numbered list shows its numbers where it is read, and counts from its start after scrolling', async () => {
  const page = await openTools();
  await load(page, doc({ type: 'list', content: Array.from({ length: 400 }, (_, i) => li('ordered', p(`entry ${i + 1}`))) }));
  const ordinals = () =>
    page.evaluate(() => {
      const items = [...document.querySelectorAll('.tiptap-editor li')];
      const onScreen = items.filter((el) => {
        const b = el.getBoundingClientRect();
        return b.bottom > 0 && b.top < innerHeight;
      });
      return { shown: onScreen.map((el) => [el.textContent.trim(), el.dataset.ordinal]), last: items.at(-1).dataset.ordinal ?? null };
    });
  let o = await ordinals();
  assert.ok(o.shown.length > 5 && o.shown.every(([text, n]) => text === `entry ${n}`), JSON.stringify(o.shown.slice(0, 3)));
  assert.equal(o.last, null); // far off screen: not drawn
  await page.locator('.tiptap-editor li').last().scrollIntoViewIfNeeded();
  await settle(); // the scroll event comes with the next real frame
  await run(page, 50);
  o = await ordinals();
  assert.ok(o.shown.length > 5 && o.shown.every(([text, n]) => text === `entry ${n}`), JSON.stringify(o.shown.slice(-3)));
  assert.equal(o.last, '400');
  assert.deepEqual(page.errors, []);
});

async function revealHandles(page, selector) {
  const box = await page.locator(`.tiptap-editor ${selector}`).first().boundingBox();
  await page.mouse.move(box.x + 10, box.y + box.height / 2);
  await run(page, 500);
  await page.mouse.move(box.x + 12, box.y + box.height / 2);
  await run(page, 30);
}

test('copying a block and pasting it keeps its structure and gives it new ids, without its pin', async () => {
  const page = await openTools({}, { clipboard: true });
  const titled = { type: 'list', attrs: { pinId: 'P1', blockTitle: 'plan' }, content: [li('task', p('one')), li('bullet', p('two'))] };
  await load(page, doc(titled, p('after')));
  await run(page, 1200);
  const original = JSON.parse((await page.evaluate(() => window.__DEMO_INVOKE__('get_page', { pageId: 'today' }))).page.content_json ?? 'null') ?? (await savedDoc(page).catch(() => null));
  await revealHandles(page, 'ul');
  await page.getByRole('button', { name: 'copy block' }).click();
  await run(page, 50);
  assert.equal(await page.locator('.editor-toast').innerText(), 'frame copied');
  const clip = await page.evaluate(async () => {
    const [item] = await navigator.clipboard.read();
    return { html: await (await item.getType('text/html')).text(), text: await (await item.getType('text/plain')).text() };
  });
  assert.equal(clip.text, '**plan**\n- [ ] one\n- two');
  await load(page, doc(p('x'), p()));
  await page.evaluate(() => (window.__saves = []));
  await caretIn(page, 'p:nth-child(2)');
  await page.evaluate((html) => {
    const dt = new DataTransfer();
    dt.setData('text/html', html);
    dt.setData('text/plain', 'plain');
    document.querySelector('.tiptap-editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, clip.html);
  const d = await savedDoc(page);
  assert.equal(shape(d), 'doc(paragraph("x") list[plan](task(paragraph("one")) bullet(paragraph("two"))) paragraph)');
  const list = d.content[1];
  assert.equal(list.attrs.pinId ?? null, null);
  const ids = JSON.stringify(list).match(/"blockId":"[^"]+"/g) ?? [];
  assert.ok(ids.length > 0, 'the pasted block has ids');
  const old = JSON.stringify(original ?? {}).match(/"blockId":"[^"]+"/g) ?? [];
  assert.equal(ids.filter((i) => old.includes(i)).length, 0);
  assert.deepEqual(page.errors, []);
});

async function touchDrag(page, selector, dy) {
  await page.evaluate(
    ([sel, dy]) => {
      const r = document.querySelector(`.tiptap-editor ${sel}`).getBoundingClientRect();
      // the element under the finger, as the browser would pick it (the view may redraw it)
      const at = (type, y) => document.elementFromPoint(r.left + 5, Math.min(Math.max(y, 1), innerHeight - 1)).dispatchEvent(new PointerEvent(type, { pointerType: 'touch', pointerId: 7, clientX: r.left + 5, clientY: y, bubbles: true, cancelable: true }));
      window.__drag = { at, y: r.top + r.height / 2, dy };
      at('pointerdown', window.__drag.y);
    },
    [selector, dy],
  );
  await run(page, 750);
  await page.evaluate(() => {
    const { at, y, dy } = window.__drag;
    for (let k = 1; k <= 10; k++) at('pointermove', y + (dy * k) / 10);
    window.dispatchEvent(new PointerEvent('pointerup', { pointerType: 'touch', pointerId: 7, bubbles: true }));
  });
  await run(page, 50);
}

test('a long press drags a block down one place per 32 px', async () => {
  const page = await openTools();
  await load(page, doc(p('a'), p('b'), p('c'), p('d')));
  await page.evaluate(() => (window.__saves = []));
  await touchDrag(page, 'p', 70);
  assert.equal(await savedShape(page), 'doc(paragraph("b") paragraph("c") paragraph("a") paragraph("d"))');
  assert.deepEqual(page.errors, []);
});

test('a read-only page offers no menu, toolbar, replace, copy, paste or drag', async () => {
  const page = await openTools({ closed: true, content: doc(p('İstanbul'), p('b')) });
  await run(page, 100);
  await page.locator('.tiptap-editor p').first().click();
  await page.keyboard.type('/');
  await run(page, 30);
  assert.equal(await page.locator('.slash-command-menu').count(), 0);
  await page.keyboard.press('End');
  await page.keyboard.press('Shift+Home');
  await run(page, 30);
  assert.equal(await page.locator('.bubble-menu').count(), 0);
  await revealHandles(page, 'p');
  assert.deepEqual(await page.locator('.block-handles button').evaluateAll((b) => b.map((x) => x.getAttribute('aria-label'))), ['pin block']);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velbrin:open-find', { detail: { mode: 'replace' } })));
  await run(page, 30);
  assert.equal(await page.locator('.find-bar').count(), 1);
  assert.equal(await page.locator('.find-replace-all, .find-replace-one').count(), 0);
  await page.getByRole('button', { name: 'close find' }).click();
  await touchDrag(page, 'p', 70);
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text/html', '<div data-velbrin-block="{&quot;type&quot;:&quot;paragraph&quot;}"><p></p></div>');
    document.querySelector('.tiptap-editor').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await run(page, 1500);
  assert.deepEqual(await page.locator('.tiptap-editor p').allInnerTexts(), ['İstanbul', 'b']);
  assert.deepEqual(await saves(page), []);
  assert.deepEqual(page.errors, []);
});

const table = { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableHeader', content: [p('h')] }, { type: 'tableHeader', content: [p('i')] }] }, { type: 'tableRow', content: [{ type: 'tableCell', content: [p('a')] }, { type: 'tableCell', content: [p('b')] }] }] };

/** Where the focus is, as a short name: the editor, a field by its label, or the element's class. */
const focusName = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    if (a?.closest('.tiptap-editor')) return 'editor';
    return a?.getAttribute('aria-label') ?? a?.className ?? a?.tagName ?? 'none';
  });

/** The accessibility check of the editor and of the tool open on it. */
const axe = (page, selector) => axeOnClock(page, '.tiptap-editor', selector);

// [what is open, starting document, how it opens, its element, focus once Escape closed it or null when Escape leaves it]
const OPEN_TOOLS = [
  ['"/" menu', doc(p()), async (page) => { await caretIn(page, 'p'); await page.keyboard.type('/'); }, '.slash-command-menu', 'editor'],
  ['"@" menu', doc(p()), async (page) => { await caretIn(page, 'p'); await page.keyboard.type('@gard'); }, '.mention-command-menu', 'editor'],
  ['action sheet', doc({ type: 'list', attrs: { blockTitle: 'plan' }, content: [li('bullet', p('one'))] }), async (page) => { await page.locator('.tiptap-editor > .block-shell').first().hover(); await page.locator('.tiptap-editor .block-type-chip').first().click(); }, '.block-sheet-rows', 'editor'],
  ['table toolbar', doc(table), async (page) => { await caretIn(page, 'td p'); }, '.table-toolbar', null],
  ['find bar', doc(p('word word')), async (page) => { await caretIn(page, 'p'); await page.keyboard.press('Control+h'); await page.locator('.find-bar .find-query').fill('word'); }, '.find-bar', 'editor'],
  ['selection toolbar with the link row', doc(p('word')), async (page) => { await selectParagraph(page); await page.locator('.bubble-menu button[title="link"]').click(); }, '.bubble-menu .link-input', 'editor'],
];

test('every menu, sheet and toolbar passes the accessibility rules, and Escape closes it with the focus back', async () => {
  const page = await openTools();
  const failures = [];
  for (const [name, content, open, selector, focusAfter] of OPEN_TOOLS) {
    await load(page, content);
    await open(page);
    await run(page, 50);
    if (!(await page.locator(selector).count())) {
      failures.push(`${name}: did not open`);
      continue;
    }
    const { violations } = await axe(page, selector);
    for (const v of violations.filter((x) => x.impact === 'serious' || x.impact === 'critical'))
      failures.push(`${name}: ${v.id} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    if (focusAfter === null) continue;
    await page.keyboard.press('Escape');
    await run(page, 50);
    if (await page.locator(selector).count()) failures.push(`${name}: Escape left it open`);
    const f = await focusName(page);
    if (!String(f).includes(focusAfter)) failures.push(`${name}: focus went to ${f}`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('the menus open at their trigger, stay there while the query grows and on scroll, and close on a press outside', async () => {
  const page = await openTools();
  const lines = Array.from({ length: 60 }, (_, i) => p(`line ${i}`));
  // [typed after a space, the trigger, one more letter, the menu]
  const MENUS = [
    ['/', '/', 'h', '.slash-command-menu'],
    ['@gard', '@', 'e', '.mention-command-menu'],
  ];
  // the trigger's box and the menu's, and whether the line still holds its text as typed
  const boxes = (trigger, menu) => page.evaluate(([trig, sel]) => {
    const line = document.querySelectorAll('.tiptap-editor > p')[20];
    const walk = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    while (walk.nextNode() && !walk.currentNode.data.includes(trig));
    const text = walk.currentNode;
    const r = document.createRange();
    r.setStart(text, text.data.indexOf(trig));
    r.setEnd(text, text.data.indexOf(trig) + 1);
    const t = r.getBoundingClientRect();
    const m = document.querySelector(sel).getBoundingClientRect();
    return { t: { left: t.left, top: t.top, bottom: t.bottom }, m: { left: m.left, top: m.top, bottom: m.bottom }, plain: line.childNodes.length === 1 && line.firstChild.nodeType === 3 };
  }, [trigger, menu]);
  // below the trigger with the popover gap, or above it when there is no room below
  const atTrigger = ({ t, m }) => Math.abs(m.left - t.left) <= 1 && (Math.abs(m.top - (t.bottom + 6)) <= 1 || Math.abs(m.bottom - (t.top - 6)) <= 1);
  for (const [typed, trigger, more, menu] of MENUS) {
    await load(page, doc(...lines));
    await caretIn(page, '> p:nth-of-type(21)');
    await page.keyboard.type(` ${typed}`);
    await run(page, 50);
    const first = await boxes(trigger, menu);
    assert.ok(atTrigger(first), `${typed}: ${JSON.stringify(first)}`);
    // typing the trigger draws no element of its own into the line
    assert.ok(first.plain, typed);
    await page.keyboard.type(more);
    await run(page, 50);
    const grown = await boxes(trigger, menu);
    assert.ok(atTrigger(grown), `${typed}${more}: ${JSON.stringify(grown)}`);
    await page.evaluate(() => {
      let el = document.querySelector('.tiptap-editor');
      while (el && !(el.scrollHeight > el.clientHeight && /auto|scroll/.test(getComputedStyle(el).overflowY))) el = el.parentElement;
      (el ?? document.scrollingElement).scrollTop += 30;
    });
    await page.waitForTimeout(100);
    await run(page, 10);
    const scrolled = await boxes(trigger, menu);
    assert.ok(Math.abs(scrolled.t.top - (grown.t.top - 30)) <= 1 && atTrigger(scrolled), `${typed} scrolled: ${JSON.stringify(scrolled)}`);
    await page.mouse.click(3, 3);
    await run(page, 50);
    assert.equal(await page.locator(menu).count(), 0, typed);
  }
  assert.deepEqual(page.errors, []);
});

test('the menus are listboxes walked by the arrow keys', async () => {
  const page = await openTools();
  // [typed, the listbox, its option rows]
  const MENUS = [
    ['/', '.slash-command-menu', '.slash-command-row'],
    ['@gard', '.mention-command-menu', '.mention-command-row'],
  ];
  for (const [typed, menu, rows] of MENUS) {
    await load(page, doc(p()));
    await caretIn(page, 'p');
    await page.keyboard.type(typed);
    await run(page, 50);
    assert.equal(await page.locator(menu).getAttribute('role'), 'listbox', typed);
    const active = () => page.evaluate((r) => {
      const id = document.querySelector('.tiptap-editor').getAttribute('aria-activedescendant');
      const all = [...document.querySelectorAll(r)];
      return [all.findIndex((x) => x.id === id), all.filter((x) => x.getAttribute('aria-selected') === 'true').length, all.every((x) => x.getAttribute('role') === 'option')];
    }, rows);
    assert.deepEqual(await active(), [0, 1, true], typed);
    await page.keyboard.press('ArrowDown');
    await run(page, 10);
    assert.deepEqual(await active(), [1, 1, true], typed);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    await run(page, 10);
    const count = await page.locator(rows).count();
    assert.deepEqual(await active(), [count - 1, 1, true], typed);
    await page.keyboard.press('Escape');
    await run(page, 10);
    assert.equal(await page.locator(menu).count(), 0, typed);
    assert.equal(await page.evaluate(() => document.querySelector('.tiptap-editor').getAttribute('aria-activedescendant')), null, typed);
  }
  assert.deepEqual(page.errors, []);
});
