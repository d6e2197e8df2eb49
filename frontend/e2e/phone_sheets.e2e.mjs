// The page screen's sheets in touch Chromium against the mock backend: insert (and from it the
// table and chart sheets), the trail and date sheets, and a pin's "more" sheet from the pins
// screen and from a block's unpin. At both phone sizes each sheet passes axe and the 44 × 44
// touch-target check and closes by dragging its handle and by going back; what the sheets do is
// checked at 390 × 844.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser } from './browser.mjs';
import { SIZES, checkScreen, dragAndRest, openShellIn, topScreen, until } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const PHONE = SIZES[0];
const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });

/** The shell on today's page holding `nodes`; `extra` runs in the page's seed after that. */
async function openShell(nodes, extra = () => {}, size = PHONE) {
  const seed = `(call, w) => {
    const t = call('get_or_create_today');
    call('save_page_content', { pageId: t.page.id, contentJson: ${JSON.stringify(JSON.stringify({ type: 'doc', content: nodes }))}, yjsState: null });
    (${String(extra)})(call, t);
  }`;
  const page = await openShellIn(browser, size, { seed });
  await page.locator('.phone-page .tiptap-editor').waitFor();
  return page;
}

const editor = (page) => page.locator('.shell-app .tiptap-editor');
const sheetOf = (page, tag) => page.locator(`[data-sheet="${tag}"]`);
const rowLabels = (page, tag) => sheetOf(page, tag).locator('.row .label').allInnerTexts();
const storedDoc = (page) => page.evaluate(async () => JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json));
const strip = (page, name) => page.locator('.strip').getByRole('button', { name, exact: true });

/** Closes the open sheet by dragging its handle to the bottom edge and letting go there. A full
 * sheet let go while still moving at a middling speed would go to half height instead. */
async function dragDown(page) {
  // the sheet has come to rest first
  await page.waitForFunction(() => document.querySelector('.phone-sheet')?.getAnimations().length === 0);
  const box = await page.locator('.phone-sheet .handle').boundingBox();
  const bottom = page.viewportSize().height;
  await dragAndRest(page, { x: box.x + box.width / 2, y: box.y + 8 }, { x: box.x + box.width / 2, y: bottom - 10 }, 6);
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
}
async function goBack(page) {
  await page.goBack();
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
}

async function openInsert(page) {
  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await strip(page, 'insert').dispatchEvent('pointerdown');
  await sheetOf(page, 'insert').waitFor();
}

/** The table or chart sheet, through the insert sheet, which hands over: one sheet at a time. */
async function openFromInsert(page, name) {
  await openInsert(page);
  await sheetOf(page, 'insert').getByRole('textbox', { name: 'find a block' }).fill(name);
  await sheetOf(page, 'insert').getByRole('button', { name: new RegExp(`^${name}`) }).click();
  await sheetOf(page, name).waitFor();
  assert.equal(await page.locator('.phone-sheet').count(), 1);
}

/** How each sheet is reached from today's page on the trail "book" with the pin "the opening line". */
const SHEETS = [
  { tag: 'insert', open: openInsert },
  { tag: 'table', open: (page) => openFromInsert(page, 'table') },
  { tag: 'chart', open: (page) => openFromInsert(page, 'chart') },
  { tag: 'trail', open: (page) => page.locator('.page-header').getByRole('button', { name: 'trail: book' }).click() },
  { tag: 'date', open: (page) => page.locator('.page-header .date').click() },
  {
    tag: 'pin-more',
    // from the pins screen, which stays under the sheet
    open: async (page) => {
      if (!(await topScreen(page).locator('.phone-pins').count())) await page.getByRole('button', { name: /^pins/ }).click();
      await topScreen(page).getByRole('button', { name: 'more for the opening line' }).click();
    },
    after: async (page) => assert.ok(await topScreen(page).locator('.phone-pins').isVisible(), 'the pins screen stays under the sheet'),
  },
];

for (const size of SIZES)
  test(`at ${size.width} × ${size.height} every page sheet closes by its handle and by back, and passes axe and the touch-target check`, async () => {
    const page = await openShell(
      [para('first line')],
      (call, t) => {
        const book = call('create_lineage', { name: 'book', mode: 'discrete', parentId: null });
        call('set_focus_lineage', { pageId: t.page.id, lineageId: book.id });
        call('create_pin', { lineageId: book.id, sourcePageId: t.page.id, objectType: 'note', content: 'the opening line', title: 'the opening line' });
      },
      size,
    );
    for (const { tag, open, after = async () => {} } of SHEETS) {
      for (const close of [dragDown, goBack]) {
        await open(page);
        await sheetOf(page, tag).waitFor();
        await close(page);
        await after(page);
      }
      await open(page);
      await sheetOf(page, tag).waitFor();
      await checkScreen(page, `${tag} sheet at ${size.width} × ${size.height}`);
      await goBack(page);
    }
    assert.deepEqual(page.errors, []);
  });

test('insert sheet: find a block, a paragraph after the caret, a table by the grid, a chart only once its dates are in', async () => {
  const page = await openShell([para('first line')]);
  await openInsert(page);
  const labels = await rowLabels(page, 'insert');
  assert.equal(labels[0], 'paragraph');
  for (const gone of ['strikethrough', 'code', 'text']) assert.ok(!labels.includes(gone), `${gone} is not offered`);
  const find = sheetOf(page, 'insert').getByRole('textbox', { name: 'find a block' });
  await find.fill('no such block');
  await sheetOf(page, 'insert').getByText('no block by that name.').waitFor();
  // the description matches, and Enter takes the first row
  await find.fill('a plain line');
  await find.press('Enter');
  await sheetOf(page, 'insert').waitFor({ state: 'detached' });
  await until(page, async () => {
    const doc = JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json);
    return doc.content.length === 2 && doc.content[0].content[0].text === 'first line' && !doc.content[1].content;
  });

  // table and chart: the insert sheet hands over to their sheets
  await openFromInsert(page, 'table');
  const insertRow = sheetOf(page, 'table').getByRole('button', { name: /^insert/ });
  assert.match(await insertRow.innerText(), /3 × 3/);
  await sheetOf(page, 'table').getByRole('button', { name: '4 by 2' }).click();
  assert.match(await insertRow.innerText(), /4 × 2/);
  await insertRow.click();
  await sheetOf(page, 'table').waitFor({ state: 'detached' });
  await until(page, async () => {
    const doc = JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json);
    const table = doc.content.find((n) => n.type === 'table');
    return table && table.content.length === 2 && table.content.every((r) => r.content.length === 4);
  });

  // chart: a timeline without dates is refused with its reason, then inserted once they are in
  await openFromInsert(page, 'chart');
  const chart = sheetOf(page, 'chart');
  await chart.getByRole('textbox', { name: 'chart title' }).fill('the year');
  await chart.getByRole('radio', { name: 'timeline' }).click();
  await checkScreen(page, 'chart sheet');
  await chart.getByRole('button', { name: 'insert' }).click();
  await chart.getByText('every event needs a date').waitFor();
  const dates = chart.getByRole('textbox', { name: 'date', exact: true });
  assert.equal(await dates.count(), 2);
  await dates.nth(0).fill('spring');
  await dates.nth(1).fill('autumn');
  await chart.getByRole('button', { name: 'insert' }).click();
  await chart.waitFor({ state: 'detached' });
  await until(page, async () => {
    const doc = JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json);
    const c = doc.content.find((n) => n.type === 'chart');
    return c && c.attrs.kind === 'timeline' && c.attrs.blockTitle === 'the year' && c.attrs.source.events.map((e) => e.date).join() === 'spring,autumn';
  });
  // a tap on the chart opens it again in the sheet, to save in place
  await editor(page).locator('.chart-body').click();
  await chart.waitFor();
  await chart.getByRole('textbox', { name: 'chart title' }).fill('the whole year');
  await chart.getByRole('button', { name: 'save' }).click();
  await chart.waitFor({ state: 'detached' });
  await until(page, async () => {
    const doc = JSON.parse((await window.__mockCall('get_or_create_today')).page.content_json);
    const charts = doc.content.filter((n) => n.type === 'chart');
    return charts.length === 1 && charts[0].attrs.blockTitle === 'the whole year';
  });
  // what was written before is still there, once
  const doc = await storedDoc(page);
  assert.equal(doc.content.filter((n) => JSON.stringify(n).includes('first line')).length, 1);
  assert.deepEqual(page.errors, []);
});

test('trail sheet: long names cut, another capitals finds the trail, its kept pins come along; living docs and earlier pages have none', async () => {
  const page = await openShell([para('a morning')], (call) => {
    const garden = call('create_lineage', { name: 'garden', mode: 'discrete', parentId: null });
    call('create_lineage', { name: 'beds', mode: 'discrete', parentId: garden.id });
    const kept = call('create_pin', { lineageId: garden.id, sourcePageId: null, objectType: 'note', content: 'water the beans', title: 'water the beans' });
    call('update_pin_auto_insert', { id: kept.id, autoInsert: true });
    const d = new Date();
    d.setDate(d.getDate() - 1);
    const yesterday = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    const old = call('create_new_page', { date: yesterday });
    call('save_page_content', { pageId: old.page.id, contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'old words' }] }] }), yjsState: null });
  });
  const crumb = page.locator('.page-header').getByRole('button', { name: 'trail' });
  const sheet = sheetOf(page, 'trail');
  await crumb.click();
  await sheet.getByText('type to find a trail, or a new name and return to start one.').waitFor();
  assert.deepEqual(await rowLabels(page, 'trail'), ['garden', 'beds']);
  const field = sheet.getByRole('textbox', { name: 'find or name a trail' });
  await field.fill('a'.repeat(40));
  // a page with writing cannot become a living doc
  assert.deepEqual(await rowLabels(page, 'trail'), [`start the trail “${'a'.repeat(35)}…”`, 'start it inside a trail…']);
  await field.fill('GARDEN');
  assert.deepEqual(await rowLabels(page, 'trail'), ['garden']);
  await field.press('Enter');
  await sheet.waitFor({ state: 'detached' });
  await page.locator('.toast', { hasText: 'the pins you kept on garden, on the page' }).waitFor();
  await editor(page).locator('p', { hasText: 'water the beans' }).first().waitFor();
  await until(page, async () => {
    const t = await window.__mockCall('get_or_create_today');
    const garden = (await window.__mockCall('get_lineages')).find((x) => x.name === 'garden');
    return t.page.lineage_id === garden.id;
  });

  // on a trail: "no trail" and "manage", which pushes the trail screen
  await page.locator('.page-header').getByRole('button', { name: 'trail: garden' }).click();
  assert.deepEqual((await rowLabels(page, 'trail')).slice(0, 2), ['no trail', 'manage “garden”']);
  await sheet.getByRole('button', { name: /^manage/ }).click();
  await topScreen(page).locator('.phone-trail').waitFor();
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
  await page.goBack();
  await topScreen(page).waitFor({ state: 'detached' });

  // an earlier page cannot change its trail 
  await page.locator('.page-header .date').click();
  await sheetOf(page, 'date').getByRole('button', { name: 'yesterday' }).click();
  await editor(page).getByText('old words').waitFor();
  await page.locator('.page-header .crumb').waitFor();
  assert.equal(await page.locator('.page-header button.crumb').count(), 0);

  // a new empty page may start a living doc, and then the page has no trail sheet
  await page.getByRole('button', { name: 'new page' }).click();
  await page.waitForFunction(() => document.querySelector('.shell-app .tiptap-editor[contenteditable="true"]')?.textContent === '');
  await page.locator('.page-header').getByRole('button', { name: 'trail', exact: true }).click();
  await sheet.getByRole('textbox', { name: 'find or name a trail' }).fill('log');
  await sheet.getByRole('button', { name: 'start “log” as a living doc' }).click();
  await sheet.waitFor({ state: 'detached' });
  await page.locator('.page-header .crumb', { hasText: 'log' }).waitFor();
  assert.equal(await page.locator('.page-header button.crumb').count(), 0);
  const log = await page.evaluate(async () => (await window.__mockCall('get_lineages')).find((x) => x.name === 'log'));
  assert.equal(log.mode, 'continuous');

  assert.deepEqual(page.errors, []);
});

test('pin "more" sheet from the pins screen: carry forward, close, reopen, move, unpin after asking; and from a block\'s unpin', async () => {
  const page = await openShell([para('keep this line')], (call, t) => {
    const book = call('create_lineage', { name: 'book', mode: 'discrete', parentId: null });
    call('create_lineage', { name: 'garden', mode: 'discrete', parentId: null });
    call('set_focus_lineage', { pageId: t.page.id, lineageId: book.id });
    call('create_pin', { lineageId: book.id, sourcePageId: t.page.id, objectType: 'note', content: 'the opening line', title: 'the opening line' });
  });
  const pinOf = (title) =>
    page.evaluate(async (n) => {
      const lists = await Promise.all([null, ...(await window.__mockCall('get_lineages')).map((t) => t.id)].map((id) => window.__mockCall('get_pins', { lineageId: id })));
      return lists.flat().find((p) => p.title === n) ?? null;
    }, title);
  await page.getByRole('button', { name: /^pins/ }).click();
  const more = topScreen(page).getByRole('button', { name: 'more for the opening line' });
  const sheet = sheetOf(page, 'pin-more');
  await more.click();
  const row = (name) => sheet.getByRole('button', { name, exact: true });

  await row('carry forward').click();
  await row('stop carrying forward').waitFor();
  assert.ok((await pinOf('the opening line')).auto_insert);
  // a change that does not save says so and leaves the pin as it was
  await page.evaluate(() => (window.__mockFail.update_pin_status = 'database is locked'));
  await row('close').click();
  await page.locator('.toast', { hasText: 'that change did not save. the pin keeps its status.' }).waitFor();
  assert.equal((await pinOf('the opening line')).status, 'open');
  assert.ok(await row('close').isVisible());
  await page.evaluate(() => delete window.__mockFail.update_pin_status);
  await row('close').click();
  await row('reopen').waitFor();
  assert.equal((await pinOf('the opening line')).status, 'closed');
  await row('reopen').click();
  await row('close').waitFor();
  assert.equal((await pinOf('the opening line')).status, 'open');

  // unpin asks first; keeping it goes back to the actions
  await row('unpin').click();
  await row('keep the pin').click();
  await row('move to a trail').click();
  await checkScreen(page, 'pin more: move');
  await row('garden').click();
  await row('move to a trail').waitFor();
  const garden = await page.evaluate(async () => (await window.__mockCall('get_lineages')).find((x) => x.name === 'garden').id);
  assert.equal((await pinOf('the opening line')).lineage_id, garden);

  await row('unpin').click();
  await checkScreen(page, 'pin more: unpin question');
  await row('unpin').click();
  await sheet.waitFor({ state: 'detached' });
  assert.equal(await pinOf('the opening line'), null);
  await page.goBack();
  await topScreen(page).waitFor({ state: 'detached' });

  // a pinned block's unpin opens the same sheet on its question
  await editor(page).locator('p').first().tap();
  await strip(page, 'pin').tap();
  await page.waitForFunction(() => document.querySelectorAll('.shell-app .tiptap-editor [data-pin-id]').length === 1);
  await page.keyboard.press('End');
  await page.getByRole('button', { name: 'block actions' }).click();
  await sheetOf(page, 'block-actions').getByRole('button', { name: 'unpin' }).click();
  await sheet.waitFor();
  assert.deepEqual(await rowLabels(page, 'pin-more'), ['unpin', 'keep the pin']);
  await row('unpin').click();
  await sheet.waitFor({ state: 'detached' });
  await page.locator('.toast', { hasText: 'unpinned' }).waitFor();
  assert.equal(await pinOf('keep this line'), null);
  assert.deepEqual(page.errors, []);
});
