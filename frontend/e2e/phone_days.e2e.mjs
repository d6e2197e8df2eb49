// Days in the phone layout, in touch Chromium against the mock backend: memory's filter calendar
// picks one day and picks it again to let go, with the count line telling what the filter hides;
// the date sheet's calendar opens a day with writing and no other; and deleting the only page left
// on a day opens today's page rather than another day's.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser } from './browser.mjs';
import { SIZES, checkScreen, openShellIn, tab } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
const ago = (n) => {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};
const short = (day) => `${Number(day.slice(8))} ${MONTHS[Number(day.slice(5, 7)) - 1]}`;
const DAY = ago(10);
const EARLIER = ago(12);

// Two written pages ten days ago, one twelve days ago.
const seed = `(call) => {
  const write = (date, text) => {
    const p = call('create_new_page', { date });
    call('save_page_content', { pageId: p.page.id, contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] }), yjsState: null });
  };
  write(${JSON.stringify(DAY)}, 'the first of the day');
  write(${JSON.stringify(DAY)}, 'the second of the day');
  write(${JSON.stringify(EARLIER)}, 'an earlier day');
}`;

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__mockCall(c, a), [cmd, args]);

test("memory's calendar filters to a picked day and lets go when it is picked again; the count line follows", async () => {
  const page = await openShellIn(browser, SIZES[0], { seed });
  await page.locator('.phone-page').waitFor();
  await tab(page, 'memory').click();
  const memory = page.locator('.phone-memory');
  await memory.getByRole('radio', { name: 'pages' }).click();
  await memory.locator('.page-row').first().waitFor();
  const total = (await call(page, 'get_thread', { limit: 1000, offset: 0, orderBy: 'date' })).length;
  const count = memory.locator('.count');
  assert.equal(await count.innerText(), `${total} pages`);

  const sheet = page.locator('[data-sheet="memory-filters"]');
  const picker = sheet.getByRole('group', { name: 'pick a day' });
  const day = picker.locator(`[data-date="${DAY}"]`);
  await memory.getByRole('button', { name: /^filters/ }).click();
  await picker.waitFor();
  for (let i = 0; i < 2 && !(await day.count()); i++) await picker.getByRole('button', { name: 'previous month' }).click();
  await checkScreen(page, 'filters sheet with its calendar');
  await day.click();
  assert.equal(await day.getAttribute('aria-pressed'), 'true');
  await page.goBack();
  await sheet.waitFor({ state: 'detached' });

  await page.waitForFunction(() => document.querySelectorAll('.phone-memory .page-row').length === 2);
  assert.equal(await count.innerText(), `2 of ${total} pages · ${total - 2} hidden by "${short(DAY)}"`);
  await memory.getByRole('button', { name: `remove ${short(DAY)}` }).waitFor();
  await memory.getByRole('button', { name: 'filters · 1' }).waitFor();

  // The calendar reopens on the picked day's month; picking the day again lifts the filter.
  await memory.getByRole('button', { name: /^filters/ }).click();
  assert.equal(await day.getAttribute('aria-pressed'), 'true');
  await day.click();
  assert.equal(await day.getAttribute('aria-pressed'), 'false');
  await page.goBack();
  await sheet.waitFor({ state: 'detached' });
  await page.waitForFunction((n) => document.querySelectorAll('.phone-memory .page-row').length === n, total);
  assert.equal(await count.innerText(), `${total} pages`);
  assert.deepEqual(page.errors, []);
});

test("the date sheet's calendar opens a written day at its first page; days without writing and the open day cannot be picked", async () => {
  const page = await openShellIn(browser, SIZES[0], { seed });
  await page.locator('.phone-page').waitFor();
  const today = (await call(page, 'get_or_create_today')).page;
  await page.locator('.page-header .date').click();
  const sheet = page.locator('[data-sheet="date"]');
  const picker = sheet.getByRole('group', { name: 'open a day' });
  await picker.waitFor();
  // it opens on the open page's month, today pressed
  assert.equal(await picker.locator(`[data-date="${today.date}"]`).getAttribute('aria-pressed'), 'true');
  assert.ok(await picker.locator(`[data-date="${today.date}"]`).isDisabled(), 'the open day is not offered again');
  const day = picker.locator(`[data-date="${DAY}"]`);
  for (let i = 0; i < 2 && !(await day.count()); i++) await picker.getByRole('button', { name: 'previous month' }).click();
  await day.waitFor();
  await checkScreen(page, 'date sheet with its calendar');
  const states = {};
  for (const d of [DAY, ago(11), EARLIER]) {
    const cell = picker.locator(`[data-date="${d}"]`);
    // the next month's grid may hold the day instead when they straddle a month
    states[d] = (await cell.count()) ? await cell.isEnabled() : null;
  }
  assert.equal(states[DAY], true);
  assert.notEqual(states[ago(11)], true, 'a day without writing cannot be picked');
  assert.notEqual(states[EARLIER], false, 'an earlier written day can be picked');

  await day.click();
  await sheet.waitFor({ state: 'detached' });
  const [first] = await call(page, 'get_focuses_for_date', { date: DAY });
  assert.equal(first.page_number, 1);
  await page.locator(`.phone-page[data-page-id="${first.id}"]`).waitFor();
  // and from there, back to today on the same calendar
  await page.locator('.page-header .date').click();
  assert.equal(await picker.locator(`[data-date="${DAY}"]`).getAttribute('aria-pressed'), 'true');
  const back = picker.locator(`[data-date="${today.date}"]`);
  for (let i = 0; i < 2 && !(await back.count()); i++) await picker.getByRole('button', { name: 'next month' }).click();
  await back.click();
  await page.locator(`.phone-page[data-page-id="${today.id}"]`).waitFor();
  assert.deepEqual(page.errors, []);
});

test("deleting the only page left on a day opens today's page, not another day's", async () => {
  const page = await openShellIn(browser, SIZES[0], { seed });
  await page.locator('.phone-page').waitFor();
  const today = (await call(page, 'get_or_create_today')).page;
  await page.locator('.page-header .date').click();
  await page.locator('[data-sheet="date"]').getByRole('button', { name: short(DAY), exact: true }).click();
  const [first, second] = await call(page, 'get_focuses_for_date', { date: DAY });
  await page.locator(`.phone-page[data-page-id="${first.id}"]`).waitFor();

  await page.getByRole('button', { name: 'pages of the day' }).click();
  const sheet = page.locator('[data-sheet="pages"]');
  await sheet.getByRole('button', { name: 'delete page 1' }).click();
  // Meanwhile the day's other page goes (another device, through sync): this one is the last.
  await call(page, 'delete_focus', { pageId: second.id });
  await sheet.getByRole('button', { name: 'tap again to delete page 1' }).click();
  await sheet.waitFor({ state: 'detached' });

  await page.locator(`.phone-page[data-page-id="${today.id}"]`).waitFor();
  assert.equal(await page.locator('.page-header .date').innerText(), 'today');
  assert.deepEqual(await call(page, 'get_focuses_for_date', { date: DAY }), []);
  assert.equal((await call(page, 'get_focuses_for_date', { date: EARLIER })).length, 1, 'the earlier day keeps its page');
  assert.deepEqual(page.errors, []);
});
