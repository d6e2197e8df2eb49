// The memory view over a seeded journal (two years, 1,000 pages, 50 trails, 500 pins) on the mock
// backend: searching by word and by filter, opening a page from a result, reading past the first
// hundred pages, pins opened and closed from the pins tab and the trail map, a pin move that does
// not save, the page preview's own rules, the keyboard, and axe on every tab.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { JOURNAL, journalInit } from './fixtures/journal.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

async function openMemory(extra = null) {
  const page = await openPage(browser, { viewport: { width: 1400, height: 900 }, init: [journalInit({}, extra)] });
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
  await page.getByRole('button', { name: 'open memory' }).click();
  await page.locator('.mem-count').waitFor();
  return page;
}

const count = (page) => page.locator('.mem-count').textContent();
const setFail = (page, cmd, text) => page.evaluate(([c, t]) => (window.__mockFail[c] = t), [cmd, text]);
const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__mockCall(c, a), [cmd, args]);

async function axe(page, what) {
  const r = await new AxeBuilder({ page }).include('.memory-view').analyze();
  const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes[0]?.target}`), [], `axe on ${what}`);
}

test('memory: opens on the trail map for this month; every tab passes axe; keys reach cards and the preview', async () => {
  const page = await openMemory();
  assert.equal(await page.getByRole('radio', { name: 'trail map' }).getAttribute('aria-checked'), 'true');
  assert.match(await count(page), /^\d+ of 100 pages · \d+ hidden by "this month"$/);
  await page.locator('.tm-day').first().waitFor();
  await axe(page, 'the trail map');

  await page.keyboard.press('3');
  await page.locator('.pin-row').first().waitFor();
  await axe(page, 'the pins tab');

  await page.keyboard.press('1');
  await page.locator('.thread-card').first().waitFor();
  await axe(page, 'the pages tab');
  // j, k and Enter from the page, not while typing in a field
  await page.locator('.mem-search').focus();
  await page.keyboard.type('j');
  assert.equal(await page.locator('[aria-current="true"]').count(), 0);
  await page.locator('.mem-search').fill('');
  await page.locator('.mem-count').click();
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('k');
  const focused = page.locator('.card[aria-current="true"]');
  assert.equal(await focused.getAttribute('id'), await page.locator('.card').first().getAttribute('id'));
  await page.keyboard.press('Enter');
  await page.getByRole('dialog').getByText('open in editor →').waitFor();
  await axe(page, 'the page preview');
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
  assert.deepEqual(page.errors, []);
});

test('memory by keyboard from the editor: the search takes the keys; back returns to the page left, the caret where it was', async () => {
  // two pages today, the first one on screen: a fresh page view would open the second
  const seed = () => {
    window.__mockSeed = (call) => {
      call('mark_onboarding_complete');
      const today = call('get_or_create_today').page;
      call('update_what_matters_now', { pageId: today.id, text: 'first page' });
      const para = (x) => ({ type: 'paragraph', content: [{ type: 'text', text: x }] });
      call('save_page_content', { pageId: today.id, contentJson: JSON.stringify({ type: 'doc', content: [para('one two')] }), yjsState: null });
      call('update_what_matters_now', { pageId: call('create_new_page', { date: today.date }).page.id, text: 'second page' });
    };
  };
  const page = await openPage(browser, { viewport: { width: 1400, height: 900 }, init: [[seed]] });
  await page.goto(BASE_URL);
  const what = page.locator('.page-view input[placeholder="what matters now"]');
  await page.waitForFunction(() => document.querySelector('.page-view input[placeholder="what matters now"]')?.value === 'second page');
  await page.keyboard.press('Control+PageUp');
  await page.waitForFunction(() => document.querySelector('.tiptap-editor')?.textContent === 'one two');
  await page.locator('.tiptap-editor').click();
  await page.keyboard.press('End');
  await page.keyboard.press('Control+ArrowLeft');
  await page.keyboard.type('and ');
  for (const back of ['Control+ArrowDown', 'Escape']) {
    await page.keyboard.press('Control+ArrowUp');
    await page.locator('.mem-count').waitFor();
    await page.waitForFunction(() => document.activeElement?.classList.contains('mem-search'));
    await page.keyboard.type('two');
    assert.equal(await page.getByRole('searchbox', { name: 'search' }).inputValue(), 'two');
    await page.keyboard.press(back);
    await page.locator('.page-view .tiptap-editor[contenteditable="true"]').waitFor();
    await page.waitForFunction(() => !!document.activeElement?.closest('.tiptap-editor'));
    assert.equal(await what.inputValue(), 'first page', `back with ${back}`);
    await page.keyboard.type('x');
  }
  assert.equal(await page.locator('.tiptap-editor').textContent(), 'one and xxtwo');
  // back and at once the palette: the editor, still coming up, leaves the palette its keys
  await page.keyboard.press('Control+ArrowUp');
  await page.waitForFunction(() => document.activeElement?.classList.contains('mem-search'));
  await page.keyboard.press('Control+ArrowDown');
  await page.keyboard.press('Control+k');
  await page.waitForFunction(() => document.activeElement?.classList.contains('palette-input'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
  assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('palette-input')), 'the palette keeps the keys');
  await page.keyboard.press('Escape');
  await page.locator('.palette').waitFor({ state: 'detached' });
  await page.waitForFunction(() => !!document.activeElement?.closest('.tiptap-editor'));
  await page.keyboard.type('y');
  assert.equal(await page.locator('.tiptap-editor').textContent(), 'one and xxytwo', 'the keys land where the caret was');
  // by pointer: back to the same page, the focus left where the click put it
  await page.getByRole('button', { name: 'open memory' }).click();
  await page.getByRole('button', { name: '↓ back to the page' }).click();
  await page.locator('.page-view .tiptap-editor[contenteditable="true"]').waitFor();
  await page.waitForFunction(() => document.querySelector('.page-view input[placeholder="what matters now"]')?.value === 'first page');
  assert.deepEqual(page.errors, []);
});

test('memory: a word beyond the first hundred pages is found, and its result opens that page', async () => {
  const page = await openMemory();
  await page.keyboard.press('1');
  await page.getByRole('searchbox', { name: 'search' }).fill(JOURNAL.rareWord);
  // the view's own "this month" does not limit a search
  await page.waitForFunction((n) => document.querySelector('.mem-count')?.textContent === `${n} pages`, JOURNAL.rareCount);
  assert.equal(await page.locator('.thread-card').count(), JOURNAL.rareCount);
  const oldest = page.locator('.thread-card').last();
  assert.match(await oldest.textContent(), /lighthouse/);
  await oldest.locator('.card').click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('the lighthouse keeper wrote back.').waitFor();
  await dialog.getByRole('button', { name: 'open in editor →' }).click();
  await page.locator('.tiptap-editor').getByText('the lighthouse keeper wrote back.').waitFor();
  assert.deepEqual(page.errors, []);
});

test('memory: filters by trail, pinned only and date, counts what they hide, and shows everything again', async () => {
  const page = await openMemory();
  await page.keyboard.press('1');
  await page.getByRole('button', { name: /^trail 00, / }).click();
  // a parent trail brings in its four children's pages
  const text = await count(page);
  assert.match(text, /hidden by "trail 00", "this month"|of \d+ pages/);
  const trails = await page.locator('.tc-chip').allTextContents();
  assert.ok(trails.length > 0 && trails.every((t) => /^trail (00|10|20|30|40)$/.test(t)), trails.join());

  await page.getByRole('button', { name: 'open filters' }).click();
  await page.getByRole('button', { name: 'pinned only' }).click();
  await page.getByRole('radio', { name: 'all' }).click();
  await page.keyboard.press('Escape');
  assert.match(await count(page), / hidden by "trail 00" and "pinned only"/);
  assert.equal(await page.getByRole('button', { name: 'open filters' }).textContent().then((t) => t.includes('2')), true);

  await page.getByRole('button', { name: 'show everything' }).click();
  assert.equal(await count(page), '100 pages');
  assert.equal(await page.locator('.mem-pills').count(), 0);

  // a trail's crumb on the trail map chooses that trail
  await page.keyboard.press('2');
  const crumb = page.locator('button.tm-crumb').filter({ hasText: /^trail / }).first();
  const path = await crumb.textContent();
  await crumb.click();
  assert.equal(await page.locator('.mem-pills .chip').first().textContent().then((t) => t.replace('×', '').trim()), path.split(' › ').pop());
});

test('memory: the page list reads older pages as it scrolls past the first hundred, and says so', async () => {
  const page = await openMemory();
  await page.keyboard.press('1');
  await page.getByRole('button', { name: 'show everything' }).click();
  assert.equal(await count(page), '100 pages');
  assert.match(await page.locator('.mem-pool').textContent(), /newest 100 pages · older pages load as you scroll/);
  await page.locator('.mem-more').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelector('.mem-count')?.textContent === '200 pages');
  // and by keyboard
  await page.getByRole('button', { name: 'load older pages' }).focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => Number(document.querySelector('.mem-count')?.textContent?.split(' ')[0]) >= 300);
  const ids = await page.locator('.thread-card').evaluateAll((els) => els.map((e) => e.getAttribute('data-page-id')));
  assert.equal(new Set(ids).size, ids.length, 'each page once');
  assert.deepEqual(page.errors, []);
});

test('memory: a pin opened from the trail map or the pins tab saves its edit on every way of closing', async () => {
  const page = await openMemory();
  const titleOf = async (id) => (await call(page, 'get_pins', { lineageId: null })).concat(...(await Promise.all((await call(page, 'get_lineages')).map((t) => call(page, 'get_pins', { lineageId: t.id }))))).find((p) => p.id === id)?.title;
  const closes = [
    ['Escape', async () => page.keyboard.press('Escape')],
    ['the backdrop', async () => page.locator('.modal-scrim').click({ position: { x: 5, y: 5 } })],
  ];
  for (const [i, [how, close]] of closes.entries()) {
    if (i === 0) await page.locator('.tm-pin').first().click();
    else {
      await page.keyboard.press('3');
      await page.locator('.pin-row .pin-title').first().click();
    }
    const modal = page.locator('.pin-modal');
    await modal.waitFor();
    const id = await modal.getAttribute('data-pin-id');
    await page.getByLabel('pin title').fill(`kept through ${how}`);
    await close();
    await modal.waitFor({ state: 'detached' });
    await page.waitForFunction(async ([pid, t]) => {
      const all = [...(await window.__mockCall('get_pins', { lineageId: null }))];
      for (const tr of await window.__mockCall('get_lineages')) all.push(...(await window.__mockCall('get_pins', { lineageId: tr.id })));
      return all.find((p) => p.id === pid)?.title === t;
    }, [id, `kept through ${how}`]);
    assert.equal(await titleOf(id), `kept through ${how}`);
  }
  // still in the memory view
  await page.locator('.memory-view').waitFor();
  assert.deepEqual(page.errors, []);
});

test('memory: a pin move that does not save puts the row back and says so', async () => {
  const page = await openMemory();
  await page.keyboard.press('3');
  const row = page.locator('.pin-row').first();
  const id = await row.getAttribute('data-pin-id');
  const group = await row.locator('xpath=ancestor::section[1]').locator('h3, .section-header').first().textContent();
  await setFail(page, 'update_pin_scope', 'database is locked');
  await row.getByRole('button', { name: /^more for / }).click();
  await page.getByRole('menuitem', { name: 'move to everywhere' }).click();
  await page.getByRole('status').getByText('that move did not save. the pin stays where it was.').waitFor();
  const back = page.locator(`.pin-row[data-pin-id="${id}"]`);
  assert.equal(await back.locator('xpath=ancestor::section[1]').locator('h3, .section-header').first().textContent(), group);
});

test('memory: the preview draws no remote image and offers to trail a page that is typed into', async () => {
  const extra = (call) => {
    const t = call('create_new_page', { date: '2020-01-05' }).page;
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'an old page with a picture' }, { type: 'localImage', attrs: { src: 'http://127.0.0.1:9/tracker.png', alt: 'remote' } }] }] };
    call('save_page_content', { pageId: t.id, contentJson: JSON.stringify(doc), yjsState: null });
    call('update_what_matters_now', { pageId: t.id, text: 'pictured' });
  };
  const page = await openMemory(extra);
  const remote = [];
  page.on('request', (r) => r.url().includes('tracker.png') && remote.push(r.url()));
  await page.keyboard.press('1');
  await page.getByRole('searchbox', { name: 'search' }).fill('old page with a picture');
  await page.waitForFunction(() => document.querySelector('.mem-count')?.textContent === '1 page');
  await page.locator('.thread-card .card').first().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('an old page with a picture').waitFor();
  assert.equal(await dialog.locator('img[alt="remote"]').evaluate((i) => i.getAttribute('src')), null);

  await dialog.locator('.pp-date').click();
  await page.keyboard.press('x');
  await dialog.getByText('this page is done. today is on the page.').waitFor();
  await dialog.getByRole('button', { name: 'this continues — trail it' }).click();
  await setFail(page, 'create_lineage', 'lineage_name_taken');
  await page.keyboard.type('trail 00');
  await page.keyboard.press('Enter');
  await dialog.getByText('a trail by that name already exists').waitFor();
  // Escape first closes the naming form, then the preview
  await page.keyboard.press('Escape');
  await dialog.getByText('name the thread this becomes.').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(remote, []);
});
