// Moving between pages and days against the mock backend: the calendar, the page list, the
// focus rail with its two-press delete, the phone's pages sheet and a continuous trail's index,
// each checked with axe.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

// The seed runs inside the page before the first command; `ago(n)` is the local date n days back.
function install({ seed }) {
  const ago = (n) => {
    const d = new Date();
    const x = new Date(d.getFullYear(), d.getMonth(), d.getDate() - n, 12);
    return `${x.getFullYear()}-${String(x.getMonth() + 1).padStart(2, '0')}-${String(x.getDate()).padStart(2, '0')}`;
  };
  window.__ago = ago;
  // eslint-disable-next-line no-eval
  const user = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    user(call, ago);
  };
}

/** Pages with what-matters texts on a day: [[daysAgo, ["text", ...]], ...]. */
const pagesSeed = (days) => `(call, ago) => {
  for (const [n, texts] of ${JSON.stringify(days)})
    for (const t of texts) { const p = call('create_new_page', { date: ago(n) }).page; call('update_what_matters_now', { pageId: p.id, text: t }); }
}`;

async function openApp(seed, viewport = { width: 1300, height: 860 }) {
  const page = await openPage(browser, { viewport, init: [[install, { seed: String(seed) }]] });
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor').waitFor();
  return page;
}

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__mockCall(c, a), [cmd, args]);
const shownText = (page) => page.locator('.page-view input[placeholder="what matters now"], .page-view .what-matters p').first();
async function shownWhat(page) {
  const input = page.locator('.page-view input[placeholder="what matters now"]');
  if (await input.count()) return input.inputValue();
  return (await shownText(page).innerText()).trim();
}
const waitWhat = (page, text) =>
  page.waitForFunction((t) => {
    const i = document.querySelector('.page-view input[placeholder="what matters now"]');
    return (i ? i.value : document.querySelector('.page-view .page-body')?.textContent ?? '').includes(t);
  }, text);

async function axeClean(page, include) {
  const r = await new AxeBuilder({ page }).include(include).analyze();
  return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${include}: ${v.id} ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

/** Opens the calendar and shows the month of the date (walking back from the shown month). */
async function calendarAt(page, date) {
  if (!(await page.locator('.calendar').count())) await page.getByRole('button', { name: 'open date picker' }).click();
  const [y, m] = date.split('-').map(Number);
  const want = new Date(y, m - 1, 1).toLocaleString('en', { month: 'long' }).toLowerCase() + ` ${y}`;
  for (let i = 0; i < 3 && (await page.locator('.cal-title').innerText()) !== want; i++) await page.getByRole('button', { name: 'previous month' }).click();
  assert.equal(await page.locator('.cal-title').innerText(), want);
}

test('the calendar goes to a written day, tells of an empty one, and refuses days outside the writing', async () => {
  const page = await openApp(pagesSeed([[5, ['five days back']], [0, ['today one']]]));
  const ago = (n) => page.evaluate((k) => window.__ago(k), n);
  await page.getByRole('button', { name: 'open date picker' }).click();
  assert.deepEqual(await page.locator('.cal-wd').allInnerTexts(), ['su', 'mo', 'tu', 'we', 'th', 'fr', 'sa']);
  const failures = await axeClean(page, '.calendar');

  // the present month: "›" stays put and tomorrow cannot be chosen
  const title = await page.locator('.cal-title').innerText();
  await page.getByRole('button', { name: 'next month' }).click();
  assert.equal(await page.locator('.cal-title').innerText(), title);

  // [day, what the day button allows, what choosing it shows]
  const CASES = [
    [await ago(-1), 'disabled', null],
    [await ago(6), 'disabled', null],
    [await ago(3), 'enabled', 'nothing written this day'],
    [await ago(5), 'enabled', 'five days back'],
  ];
  for (const [day, allowed, shows] of CASES) {
    const [y, m] = day.split('-').map(Number);
    const today = new Date();
    if (allowed === 'disabled' && (y > today.getFullYear() || (y === today.getFullYear() && m - 1 > today.getMonth()))) continue; // tomorrow is in a month not shown
    await calendarAt(page, day);
    const btn = page.locator(`.cal-day[data-date="${day}"]`);
    assert.equal(await btn.isDisabled(), allowed === 'disabled', day);
    if (allowed === 'disabled') continue;
    await btn.click();
    if (shows === 'nothing written this day') await page.locator('.trail-notice', { hasText: shows }).waitFor();
    else await waitWhat(page, shows);
  }
  // the date chip now names the day, and the page is read only: an earlier day
  assert.equal(await page.locator('.page-view').getAttribute('data-writable'), 'false');
  // choosing the shown date again only closes the calendar
  const shownId = await page.locator('.page-view').getAttribute('data-page-id');
  await calendarAt(page, await ago(5));
  await page.locator('.cal-day.current').click();
  assert.equal(await page.locator('.calendar').count(), 0);
  assert.equal(await page.locator('.page-view').getAttribute('data-page-id'), shownId);
  // "→ today" comes back
  await page.getByRole('button', { name: '→ today' }).click();
  await waitWhat(page, 'today one');
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the rail deletes a page only on the second press, moves off a deleted page on screen, and keeps the last one', async () => {
  const page = await openApp(pagesSeed([[0, ['alpha', 'beta', 'gamma']]]));
  await waitWhat(page, 'gamma');
  const failures = await axeClean(page, '.focus-rail');
  const dots = page.locator('.rail-item');
  assert.equal(await dots.count(), 3);

  // a page not on screen: the first press arms, the second deletes
  await dots.nth(0).hover();
  await page.getByRole('button', { name: 'remove focus' }).first().click();
  const armed = page.getByRole('button', { name: 'tap to delete this focus' });
  await armed.waitFor();
  assert.equal((await call(page, 'get_focuses_for_date', { date: await page.evaluate(() => window.__ago(0)) })).length, 3, 'one press deletes nothing');
  await armed.click();
  await page.waitForFunction(() => document.querySelectorAll('.rail-item').length === 2);
  await waitWhat(page, 'gamma');

  // the page on screen: the view moves to the one before it
  await dots.nth(1).hover();
  await dots.nth(1).getByRole('button', { name: 'remove focus' }).click();
  await dots.nth(1).getByRole('button', { name: 'tap to delete this focus' }).click();
  await waitWhat(page, 'beta');
  await page.waitForFunction(() => document.querySelectorAll('.rail-item').length === 1);
  // the only page of the day has no delete button
  await dots.nth(0).hover();
  assert.equal(await page.locator('.rail-del').count(), 0);
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('nine pages read as a counter, the page list opens any of them, and the steps walk them', async () => {
  const texts = Array.from({ length: 9 }, (_, i) => `p${i + 1}`);
  const page = await openApp(pagesSeed([[0, texts]]));
  await waitWhat(page, 'p9');
  assert.equal(await page.locator('.rail-counter').innerText(), '9 / 9');
  await page.getByRole('button', { name: 'select focus' }).click();
  const rows = page.locator('.page-list .page-row');
  assert.equal(await rows.count(), 9);
  const failures = await axeClean(page, '.page-list');
  await rows.nth(2).click();
  await waitWhat(page, 'p3');
  assert.equal(await page.locator('.rail-counter').innerText(), '3 / 9');
  await page.locator('.rail-step[aria-label="next page"]').click();
  await waitWhat(page, 'p4');
  assert.equal(await page.locator('.rail-counter').innerText(), '4 / 9');
  // the counter form deletes the current page after two presses, then shows its neighbour; eight
  // pages are dots again
  await page.getByRole('button', { name: 'delete this page' }).click();
  await page.getByRole('button', { name: 'tap to delete this page' }).click();
  await waitWhat(page, 'p3');
  await page.waitForFunction(() => document.querySelectorAll('.rail-dot').length === 8);
  assert.equal(await page.locator('.rail-dot.active').getAttribute('aria-label'), 'p3');
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('on a phone the pages sheet lists the day and makes a new page', async () => {
  const page = await openApp(pagesSeed([[0, ['one', 'two']]]), { width: 390, height: 800 });
  await waitWhat(page, 'two');
  const chip = page.getByRole('button', { name: 'open pages' });
  assert.equal((await chip.innerText()).trim(), 'page 2/2');
  await chip.click();
  const rows = page.locator('.sheet-page');
  await rows.first().waitFor();
  assert.deepEqual((await rows.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()), ['1 one', '2 two', '+ new page']);
  const failures = await axeClean(page, '.sheet-pages');
  await rows.nth(0).click();
  await waitWhat(page, 'one');
  await page.getByRole('button', { name: 'open pages' }).click();
  await page.locator('.sheet-page.new').click();
  await page.waitForFunction(() => /page 3\/3/.test(document.querySelector('[aria-label="open pages"]')?.textContent ?? ''));
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Ctrl+K on a continuous trail opens its index: newest first, filtered, walked by the keys', async () => {
  const seed = `(call, ago) => {
    const t = call('create_lineage', { name: 'letters', mode: 'continuous', parentId: null });
    const p = call('create_new_page', { date: ago(0) }).page;
    call('set_focus_lineage', { pageId: p.id, lineageId: t.id });
    const m = (n, w) => ({ type: 'dayMarker', attrs: { date: ago(n), whatMatters: w } });
    const para = (x) => ({ type: 'paragraph', content: [{ type: 'text', text: x }] });
    const doc = { type: 'doc', content: [m(9, 'council'), para('a'), m(4, 'garden'), para('b'), m(0, 'plumber'), para('c')] };
    call('save_page_content', { pageId: p.id, contentJson: JSON.stringify(doc), yjsState: null });
  }`;
  const page = await openApp(seed);
  await page.waitForFunction(() => document.querySelectorAll('.tiptap-editor [data-type="day-marker"]').length === 3);
  await page.locator('body').press('Control+k');
  const input = page.getByRole('combobox', { name: 'jump to a day' });
  await input.waitFor();
  assert.ok(await input.evaluate((el) => el === document.activeElement));
  const rows = page.locator('.ti-row');
  assert.deepEqual(await rows.allInnerTexts(), [`today · plumber`, `${await page.evaluate(() => window.__ago(4))} · garden`, `${await page.evaluate(() => window.__ago(9))} · council`].map((t) => t.replace(/^(\d{4})-(\d{2})-(\d{2})/, (_, y, m, d) => `${Number(d)} ${['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'][Number(m) - 1]} ${y}`)));
  const failures = await axeClean(page, '.trail-index');
  // [typed filter, rows left]
  for (const [typed, left] of [['GARD', 1], ['zzz', 0], ['', 3]]) {
    await input.fill(typed);
    assert.equal(await rows.count(), left, typed);
  }
  assert.equal(await page.locator('.ti-empty').count(), 0);
  await input.press('ArrowUp');
  assert.equal(await input.getAttribute('aria-activedescendant'), 'ti-opt-2', 'ArrowUp wraps to the last row');
  await input.press('Enter');
  assert.equal(await page.locator('.trail-index').count(), 0);
  // the editor takes the focus once the index has gone, a frame or two after Enter
  const focused = await page
    .waitForFunction(() => !!document.activeElement?.closest('.tiptap-editor'), null, { timeout: 5000 })
    .then(() => true, () => false);
  assert.ok(focused, 'the editor takes the caret at that day');
  // opened from the editor and closed with Escape or a press beside it: the keys go on into the editor
  for (const close of [() => page.keyboard.press('Escape'), () => page.mouse.click(5, 400)]) {
    await page.keyboard.press('Control+k');
    await input.waitFor();
    await close();
    assert.equal(await page.locator('.trail-index').count(), 0);
    await page.waitForFunction(() => !!document.activeElement?.closest('.tiptap-editor'), null, { timeout: 5000 });
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('long background work shows its per cent in the page footer while it runs, and goes when it ends', async () => {
  // the image backfill is already under way when the page opens; the search rebuild starts later
  const page = await openApp(`(call) => call('__mock_progress', { event: 'image-backfill-progress', running: true, done: 1, total: 10 })`);
  const status = page.locator('.page-foot [role="status"].background-work');
  const shows = (text) => page.waitForFunction((t) => document.querySelector('.page-foot .background-work')?.textContent === t, text);
  await shows('preparing images… 10%');
  const boxes = () => page.evaluate(() => ['.page-foot', '.page-body', '.page-head'].map((s) => JSON.stringify(document.querySelector(s).getBoundingClientRect())));
  const before = await boxes();
  const progress = (event, running, done, total) => call(page, '__mock_progress', { event, running, done, total });

  await progress('search-reindex-progress', true, 42, 100);
  await shows('rebuilding the search index… 42% · preparing images… 10%');
  assert.deepEqual(await axeClean(page, '.page-foot .background-work'), []);
  // a later report moves it on; the page around it does not move
  await progress('search-reindex-progress', true, 420, 1000);
  await progress('image-backfill-progress', true, 3, 10);
  await shows('rebuilding the search index… 42% · preparing images… 30%');
  assert.deepEqual(await boxes(), before);

  await progress('search-reindex-progress', false, 1000, 1000);
  await shows('preparing images… 30%');
  // a page export writing its archive
  await progress('export-progress', true, 7, 20);
  await shows('preparing images… 30% · exporting pages… 35%');
  await progress('export-progress', false, 20, 20);
  await progress('image-backfill-progress', false, 10, 10);
  await shows('');
  assert.equal(await status.count(), 1, 'the live region stays for the next run');
  assert.deepEqual(await boxes(), before);
  assert.deepEqual(page.errors, []);
  await page.close();
});
