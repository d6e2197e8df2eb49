// The phone page screen's tools in Chromium with touch emulation, against the in-browser mock
// backend: the block handle and its sheets, dragging a lifted block, the find and suggestion
// strips, the days sheet, deleting from the pages sheet; and the desktop page view on a
// phone-sized window (the collapsed header, the new-day bottom sheet). Axe on every sheet and
// strip, touch targets of at least 44 × 44 CSS px.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { until } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const PHONE = { width: 390, height: 844 };
const TABLET = { width: 768, height: 1024 };
const touch = (viewport) => ({ viewport, contextOptions: { isMobile: true, hasTouch: true } });

function install({ seed }) {
  window.__mockFail = {};
  // eslint-disable-next-line no-eval
  const user = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    user(call, window);
  };
}

const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const docOf = (...nodes) => JSON.stringify({ type: 'doc', content: nodes });

/** The shell on today's page holding `nodes` (a seed may add more through `extra`). */
async function openShell(viewport, nodes, extra = '() => {}') {
  const seed = `(call, w) => {
    const t = call('get_or_create_today');
    call('save_page_content', { pageId: t.page.id, contentJson: ${JSON.stringify(docOf(...nodes))}, yjsState: null });
    (${extra})(call, w, t);
  }`;
  const page = await openPage(browser, { ...touch(viewport), init: [[install, { seed }]] });
  await page.goto(BASE_URL);
  await page.locator('.phone-page .tiptap-editor').waitFor();
  return page;
}

async function checkScreen(page, label) {
  const { violations } = await new AxeBuilder({ page }).include('.app-shell').disableRules(['region']).analyze();
  const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`), [], `axe on ${label}`);
  const small = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('.shell-app button, .shell-app input, .phone-sheet button, .phone-sheet input')) {
      if (el.closest('.tiptap-editor')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.width < 43.5 || r.height < 43.5) out.push(`${(el.textContent || el.getAttribute('aria-label') || '').trim()} ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    return out;
  });
  assert.deepEqual(small, [], `touch targets on ${label}`);
}

const editor = (page) => page.locator('.shell-app .tiptap-editor');
const blockTexts = (page) => editor(page).evaluate((el) => [...el.children].filter((c) => !c.classList.contains('ProseMirror-widget')).map((c) => c.textContent));
const stored = (page) => page.evaluate(async () => JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json ?? '{"content":[]}'));
const sheetRows = (page, tag) => page.locator(`[data-sheet="${tag}"] button.row`).allInnerTexts().then((r) => r.map((t) => t.split('\n')[0].trim()));
const handle = (page) => page.getByRole('button', { name: 'block actions' });

/** Puts the caret at the end of the n-th top-level block. */
async function caretIn(page, n) {
  await editor(page).locator(':scope > *').nth(n).tap();
  await page.keyboard.press('End');
  await handle(page).waitFor();
}

for (const viewport of [PHONE, TABLET]) {
  const at = `${viewport.width}×${viewport.height}`;
  test(`${at}: the block handle opens the block's actions; move, turn into and delete act on that block`, async () => {
    const list = { type: 'list', content: ['x', 'y'].map((t) => ({ type: 'listItem', attrs: { marker: 'bullet', checked: false }, content: [para(t)] })) };
    const page = await openShell(viewport, [para('one'), para('two'), list, para('three')]);
    await caretIn(page, 0);
    await handle(page).click();
    await page.locator('[data-sheet="block-actions"]').waitFor();
    await checkScreen(page, 'block actions');
    assert.deepEqual(await sheetRows(page, 'block-actions'), ['pin', 'copy', 'move down', 'delete']);
    await page.getByRole('button', { name: 'move down' }).click();
    await page.locator('.phone-sheet').waitFor({ state: 'detached' });
    assert.deepEqual((await blockTexts(page)).slice(0, 2), ['two', 'one']);

    // the list: turn it into a numbered list from the sheet
    await caretIn(page, 2);
    await handle(page).click();
    assert.deepEqual(await sheetRows(page, 'block-actions'), ['pin', 'copy', 'title', 'turn into', 'move up', 'move down', 'delete']);
    await page.getByRole('button', { name: 'turn into' }).click();
    await page.locator('[data-sheet="block-convert"]').waitFor();
    await checkScreen(page, 'turn into');
    await page.getByRole('button', { name: 'numbered list' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.shell-app .tiptap-editor li[data-marker="ordered"]').length === 2);

    // the strip's "turn into" offers a plain paragraph list or heading
    await caretIn(page, 3);
    await page.locator('.strip').getByRole('button', { name: 'turn into' }).dispatchEvent('pointerdown');
    assert.deepEqual(await sheetRows(page, 'block-convert'), ['list', 'heading']);
    await page.getByRole('button', { name: 'heading', exact: true }).click();
    await editor(page).locator('h1', { hasText: 'three' }).waitFor();

    // delete, and the back gesture closes an open sheet
    await caretIn(page, 0);
    await handle(page).click();
    await page.goBack();
    await page.locator('.phone-sheet').waitFor({ state: 'detached' });
    await caretIn(page, 0);
    await handle(page).click();
    await page.getByRole('button', { name: 'delete' }).click();
    await page.waitForFunction(() => !document.querySelector('.shell-app .tiptap-editor').textContent.startsWith('two'));
    // stored as shown: "one", the numbered list, the heading, and the empty line the editor keeps
    // after a heading at the end
    await until(page, async () => {
      const doc = JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json);
      const marker = doc.content[1]?.content?.[0]?.attrs?.marker;
      return doc.content.map((n) => n.type).join() === 'paragraph,list,heading,paragraph' && doc.content[0].content[0].text === 'one' && marker === 'ordered' && doc.content[2].content[0].text === 'three';
    });
    // (the list's type chip is an element while the list is in use)
    await caretIn(page, 1);
    assert.deepEqual(await blockTexts(page), ['one', 'xynumbered', 'three', '']);
    assert.deepEqual(page.errors, []);
  });
}

test('a lifted block lands where the finger lets go; its own place and above the canvas change nothing', async () => {
  const page = await openShell(PHONE, ['a', 'b', 'c', 'd'].map(para));
  const box = async (n) => editor(page).locator(':scope > p').nth(n).boundingBox();
  const canvas = await page.locator('.phone-page .canvas').boundingBox();
  // [the block lifted, where the finger goes (a function of the boxes), the order after]
  const cases = [
    ['b below d', 1, async () => (await box(3)).y + (await box(3)).height + 4, ['a', 'c', 'd', 'b']],
    ['b back onto its own place', 3, async () => (await box(3)).y + 2, ['a', 'c', 'd', 'b']],
    ['b above the canvas', 3, async () => canvas.y - 20, ['a', 'c', 'd', 'b']],
    ['d onto the top', 2, async () => (await box(0)).y + 2, ['d', 'a', 'c', 'b']],
  ];
  for (const [label, n, target, want] of cases) {
    await caretIn(page, n);
    const h = await handle(page).boundingBox();
    const from = { x: h.x + h.width / 2, y: h.y + h.height / 2 };
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.waitForTimeout(450);
    const y = await target();
    for (let i = 1; i <= 6; i++) await page.mouse.move(from.x, from.y + ((y - from.y) * i) / 6);
    await page.mouse.up();
    await page.waitForTimeout(50);
    assert.equal(await page.locator('.phone-sheet').count(), 0, `${label}: a lift opens no sheet`);
    assert.deepEqual(await blockTexts(page), want, label);
  }
  await until(page, async () => {
    const doc = JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json);
    return doc.content.map((n) => n.content?.[0]?.text).join('') === 'dacb';
  });
  assert.deepEqual(page.errors, []);
});

test('a read-only page: a long press offers only copy and pin, and there is no handle to drag', async () => {
  const yesterday = (() => {
    const d = new Date();
    d.setDate(d.getDate() - 1);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  })();
  const page = await openShell(PHONE, [para('today')], `(call) => {
    const p = call('create_new_page', { date: '${yesterday}' });
    call('save_page_content', { pageId: p.page.id, contentJson: ${JSON.stringify(docOf(para('old words'), para('more')))}, yjsState: null });
  }`);
  await page.locator('.page-header .date').click();
  await page.locator('[data-sheet="date"]').getByRole('button', { name: 'yesterday' }).click();
  await editor(page).locator('p', { hasText: 'old words' }).waitFor();
  assert.equal(await page.locator('.shell-app .tiptap-editor[contenteditable="true"]').count(), 0);
  const p = await editor(page).locator('p').first().boundingBox();
  await page.mouse.move(p.x + 10, p.y + p.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(450);
  await page.mouse.up();
  await page.locator('[data-sheet="block-actions"]').waitFor();
  assert.deepEqual(await sheetRows(page, 'block-actions'), ['pin', 'copy']);
  await checkScreen(page, 'read-only block actions');
  await page.keyboard.press('Escape');
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
  assert.equal(await handle(page).count(), 0);
  assert.deepEqual(page.errors, []);
});

test('find strip counts and steps through matches; "/" and "@" offer their items on the strip', async () => {
  const page = await openShell(PHONE, [para('apple and banana'), para('another apple')], `(call) => {
    const p = call('create_new_page', { date: '2024-05-06' });
    call('update_what_matters_now', { pageId: p.page.id, text: 'harbour plans' });
    call('save_page_content', { pageId: p.page.id, contentJson: ${JSON.stringify(docOf(para('harbour plans')))}, yjsState: null });
  }`);
  await page.getByRole('button', { name: 'find', exact: true }).click();
  const strip = page.getByRole('toolbar', { name: 'find on the page' });
  await strip.waitFor();
  await strip.getByRole('searchbox', { name: 'find' }).fill('apple');
  const count = strip.getByRole('status');
  await count.filter({ hasText: '1 of 2' }).waitFor();
  await checkScreen(page, 'find strip');
  await strip.getByRole('button', { name: 'next' }).click();
  await count.filter({ hasText: '2 of 2' }).waitFor();
  await strip.getByRole('searchbox', { name: 'find' }).fill('pear');
  await count.filter({ hasText: 'no matches' }).waitFor();
  assert.ok(await strip.getByRole('button', { name: 'next' }).isDisabled());
  await strip.getByRole('button', { name: 'close' }).click();
  await strip.waitFor({ state: 'detached' });
  assert.equal(await editor(page).locator('.find-match').count(), 0);

  // "/": the items whose title holds the query, run at the trigger
  await caretIn(page, 1);
  await page.keyboard.press('Enter');
  await page.keyboard.type('/bul');
  const blocks = page.getByRole('toolbar', { name: 'blocks' });
  await blocks.waitFor();
  assert.deepEqual(await blocks.getByRole('button').allInnerTexts(), ['bullet']);
  await checkScreen(page, 'slash strip');
  await blocks.getByRole('button', { name: 'bullet' }).dispatchEvent('pointerdown');
  await editor(page).locator('li[data-marker="bullet"]').waitFor();
  assert.equal(await blocks.count(), 0);
  assert.ok(!(await editor(page).innerText()).includes('/bul'));

  // "@": page references and the offers to start a trail (a new list first asks for its title)
  await editor(page).locator('li p').tap();
  await page.keyboard.type('see @harb');
  const refs = page.getByRole('toolbar', { name: 'references' });
  await refs.getByRole('button', { name: 'new trail “harb”' }).waitFor();
  const labels = await refs.getByRole('button').allInnerTexts();
  assert.ok(labels.some((l) => l.includes('harbour')), labels.join(' | '));
  await checkScreen(page, 'mention strip');
  await refs.getByRole('button').first().dispatchEvent('pointerdown');
  await editor(page).locator('.page-ref').waitFor();
  assert.deepEqual(page.errors, []);
});

test('the days sheet of a living document scrolls to the day picked', async () => {
  const marker = (date, whatMatters) => ({ type: 'dayMarker', attrs: { date, whatMatters } });
  const lines = Array.from({ length: 40 }, (_, i) => para(`line ${i}`));
  const page = await openShell(PHONE, [marker('2024-03-01', 'the start'), ...lines, marker('2024-03-09', 'the middle'), ...lines, marker('2024-03-01', 'again')], `(call, w, t) => {
    const book = call('create_lineage', { name: 'the book', mode: 'continuous' });
    call('set_focus_lineage', { pageId: t.page.id, lineageId: book.id });
  }`);
  await page.locator('.page-header .date').click();
  await page.locator('[data-sheet="days"]').waitFor();
  await checkScreen(page, 'days sheet');
  const rows = page.locator('[data-sheet="days"] button.row');
  assert.deepEqual(await rows.allInnerTexts().then((r) => r.map((t) => t.replace(/\s+/g, ' ').trim())), ['9 mar the middle', '1 mar the start']);
  await rows.first().click();
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
  await page.waitForFunction(() => {
    const m = document.querySelectorAll('.shell-app [data-type="day-marker"]')[1]?.getBoundingClientRect();
    const c = document.querySelector('.phone-page .canvas').getBoundingClientRect();
    return m && m.top >= c.top - 40 && m.bottom <= c.bottom;
  });
  assert.deepEqual(page.errors, []);
});

test('deleting from the pages sheet arms first, then deletes the open page and shows its neighbour', async () => {
  const page = await openShell(PHONE, [para('first page')], `(call, w, t) => {
    const p = call('create_new_page', { date: t.page.date });
    call('save_page_content', { pageId: p.page.id, contentJson: ${JSON.stringify(docOf(para('second page')))}, yjsState: null });
  }`);
  const open = () => page.getByRole('button', { name: 'pages of the day' }).click();
  const shownText = (await editor(page).innerText()).trim();
  const otherText = shownText === 'first page' ? 'second page' : 'first page';
  await open();
  const del = page.locator('[data-sheet="pages"]').getByRole('button', { name: /^delete page \d$/ });
  await del.click();
  await page.getByRole('button', { name: /^tap again to delete page \d$/ }).waitFor();
  await checkScreen(page, 'pages sheet armed');
  // leaving the sheet disarms
  await page.goBack();
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
  await open();
  await del.click();
  await page.getByRole('button', { name: /^tap again to delete page \d$/ }).click();
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
  await editor(page).locator('p', { hasText: otherText }).waitFor();
  const left = await page.evaluate(async () => {
    const t = await window.__mockCall('get_or_create_today');
    return (await window.__mockCall('get_focuses_for_date', { date: t.page.date })).length;
  });
  assert.equal(left, 1);
  assert.deepEqual(page.errors, []);
});

// The desktop layout (a mouse) in a phone-sized window.
async function openDesktopNarrow(init = []) {
  const page = await openPage(browser, { viewport: PHONE, ownContext: true, init: [[install, { seed: '() => {}' }], ...init] });
  return page;
}

test('desktop page view on a phone-sized window: the header folds into one pill while the keyboard is up', async () => {
  const page = await openDesktopNarrow();
  await page.goto(BASE_URL);
  const ed = page.locator('.page-view .tiptap-editor[contenteditable="true"]');
  await ed.waitFor();
  await ed.click();
  await page.keyboard.type('a line');
  // the soft keyboard, as the viewport sees it
  await page.setViewportSize({ width: 390, height: 480 });
  const pill = page.locator('.collapsed-head');
  await pill.filter({ hasText: /^today$/ }).waitFor();
  assert.equal(await pill.getAttribute('aria-live'), 'polite');
  assert.ok(await page.locator('header.page-head').isHidden());
  await page.setViewportSize(PHONE);
  await pill.waitFor({ state: 'detached' });
  assert.ok(await page.locator('header.page-head').isVisible());
  assert.deepEqual(page.errors, []);
});

test('desktop page view on a phone-sized window: the new day comes as a bottom sheet that back does not close', async () => {
  const page = await openDesktopNarrow();
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator('.page-view .tiptap-editor').waitFor();
  const before = await page.evaluate(() => document.querySelector('.page-view').dataset.pageId);
  // past midnight
  await page.clock.runFor(24 * 3600 * 1000 + 61_000);
  const sheet = page.locator('.sheet[role="dialog"][aria-label="a new day"]');
  await sheet.waitFor();
  const { violations } = await new AxeBuilder({ page }).include('.sheet').analyze();
  assert.deepEqual(violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id), []);
  await page.goBack();
  await page.waitForTimeout(100);
  await sheet.waitFor();
  await page.mouse.click(200, 40);
  await page.waitForTimeout(100);
  await sheet.waitFor();
  assert.equal(await page.locator('.modal[role="dialog"]').count(), 0);
  await sheet.getByRole('button', { name: 'start fresh' }).click();
  await sheet.waitFor({ state: 'detached' });
  await page.waitForFunction((id) => document.querySelector('.page-view').dataset.pageId !== id, before);
  assert.deepEqual(page.errors, []);
});
