// The command palette and the shortcut help against the mock backend: the combobox and listbox
// pattern, every kind of result run by the keyboard or the mouse, and axe on both.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

// Today's page on the trail "garden"; two earlier pages found by their what-matters text.
function install() {
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    const ago = (n) => {
      const d = new Date();
      const x = new Date(d.getFullYear(), d.getMonth(), d.getDate() - n, 12);
      return `${x.getFullYear()}-${String(x.getMonth() + 1).padStart(2, '0')}-${String(x.getDate()).padStart(2, '0')}`;
    };
    const t = call('create_lineage', { name: 'garden', mode: 'discrete', parentId: null });
    const today = call('get_or_create_today').page;
    call('update_what_matters_now', { pageId: today.id, text: 'beds and paths' });
    call('set_focus_lineage', { pageId: today.id, lineageId: t.id });
    for (const [n, w] of [[3, 'pear tree pruning'], [8, 'rent letter']]) {
      const p = call('create_new_page', { date: ago(n) }).page;
      call('update_what_matters_now', { pageId: p.id, text: w });
    }
  };
  // what the page copies and the trail actions it asks for, kept from the trail chip
  window.__copied = [];
  window.__managed = [];
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t) => void window.__copied.push(t) } });
  window.addEventListener('velbrin:manage-trail', (e) => {
    window.__managed.push(e.detail.action);
    e.stopImmediatePropagation();
  }, { capture: true });
}

async function openApp() {
  const page = await openPage(browser, { viewport: { width: 1300, height: 860 }, init: [[install]] });
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
  return page;
}

const combo = (page) => page.getByRole('combobox', { name: 'jump to a page' });
async function openPalette(page) {
  await page.locator('body').press('Control+k');
  await combo(page).waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'combobox');
}
/** Types into the palette and waits until the rows answer the query. */
async function search(page, text, firstRow) {
  await combo(page).fill(text);
  await page.waitForFunction(([t]) => {
    const r = document.querySelector('#palette-list [role="option"]');
    return t === null ? !!document.querySelector('.palette-empty') : (r?.textContent ?? '').includes(t);
  }, [firstRow]);
}
const whatShown = (page) => page.locator('.page-view input[placeholder="what matters now"], .page-view .page-body').first();
const shownIncludes = (page, t) => page.waitForFunction((x) => {
  const i = document.querySelector('.page-view input[placeholder="what matters now"]');
  return (i ? i.value : document.querySelector('.page-view .page-body')?.textContent ?? '').includes(x);
}, t);

test('the jump key pressed while the later parts of the page view are still on their way opens the palette once they are in', async () => {
  const page = await openPage(browser, { viewport: { width: 1300, height: 860 }, init: [[install]] });
  // the module of the foot, the panels and the palette is held back until the key is pressed
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/laterParts-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(BASE_URL);
  await page.locator('.page-view .page-head').waitFor();
  assert.equal(await page.locator('.page-foot').count(), 0, 'the foot came before its module');
  await page.locator('body').press('Control+k');
  release();
  await combo(page).waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'combobox');
  await page.locator('.page-foot button[aria-label="settings"]').waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the palette is a combobox over a listbox whose active option follows the arrow keys', async () => {
  const page = await openApp();
  await openPalette(page);
  const input = combo(page);
  const list = page.getByRole('listbox');
  assert.equal(await input.getAttribute('aria-controls'), await list.getAttribute('id'));
  assert.equal(await input.getAttribute('aria-expanded'), 'true');
  const options = list.getByRole('option');
  assert.equal(await options.count(), 3, 'a blank query lists the pages');
  const active = async () => {
    const id = await input.getAttribute('aria-activedescendant');
    return [id, await page.locator(`#${id}`).getAttribute('aria-selected')];
  };
  // [key, option made active]
  for (const [key, n] of [[null, 0], ['ArrowDown', 1], ['ArrowDown', 2], ['ArrowDown', 0], ['ArrowUp', 2]]) {
    if (key) await input.press(key);
    assert.deepEqual(await active(), [`palette-opt-${n}`, 'true'], `${key} → ${n}`);
  }
  const violations = (await new AxeBuilder({ page }).include('.palette').analyze()).violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(violations.map((v) => v.id), []);
  await input.press('Escape');
  assert.equal(await page.locator('.palette').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('every palette result runs: a page by Enter and by click, copy link, rename and delete the trail', async () => {
  const page = await openApp();
  const pageId = await page.locator('.page-view').getAttribute('data-page-id');
  // [typed, first row, how it is run, what shows that it ran]
  const CASES = [
    ['co', 'copy link to this page', 'Enter', async () => assert.deepEqual(await page.evaluate(() => window.__copied), [`velbrin://page/${pageId}`])],
    ['re', 'rename trail “garden”…', 'Enter', async () => assert.deepEqual(await page.evaluate(() => window.__managed), ['rename'])],
    ['de', 'delete trail “garden”…', 'click', async () => assert.deepEqual(await page.evaluate(() => window.__managed), ['rename', 'delete'])],
    ['pear', 'pear tree pruning', 'Enter', () => shownIncludes(page, 'pear tree pruning')],
    ['rent', 'rent letter', 'click', () => shownIncludes(page, 'rent letter')],
  ];
  for (const [typed, first, how, ran] of CASES) {
    await openPalette(page);
    await search(page, typed, first);
    if (how === 'Enter') await combo(page).press('Enter');
    else await page.getByRole('option').first().click();
    assert.equal(await page.locator('.palette').count(), 0, `${typed}: running closes the palette`);
    await ran();
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('one letter offers no actions; a query without results says so', async () => {
  const page = await openApp();
  await openPalette(page);
  // [typed, rows' first words, empty text]
  const CASES = [
    ['r', ['garden'], null],
    ['qqqq', [], 'no matches'],
  ];
  for (const [typed, firsts, empty] of CASES) {
    await combo(page).fill(typed);
    await page.waitForTimeout(200);
    const rows = (await page.getByRole('option').allInnerTexts()).map((t) => t.replace('→', '').trim());
    assert.ok(rows.every((r) => !/trail “/.test(r)), `${typed}: ${rows}`);
    for (const f of firsts) assert.ok(rows.some((r) => r.startsWith(f)), `${typed}: ${rows}`);
    if (empty) assert.equal(await page.locator('.palette-empty').innerText(), empty);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('closing the palette gives the keys back to the editor, where the caret was', async () => {
  const page = await openApp();
  const editor = page.locator('.tiptap-editor');
  await editor.click();
  await page.keyboard.type('before ');
  for (const close of [() => page.keyboard.press('Escape'), () => page.mouse.click(5, 400)]) {
    await page.keyboard.press('Control+k');
    await combo(page).waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'combobox');
    await close();
    await combo(page).waitFor({ state: 'detached' });
    await page.waitForFunction(() => !!document.activeElement?.closest('.tiptap-editor'));
    await page.keyboard.type('x');
  }
  await page.keyboard.type(' after');
  assert.match(await editor.innerText(), /before xx after/);
});

test('the shortcut help lists the keys with the platform modifier and closes on Escape', async () => {
  const page = await openApp();
  await page.getByRole('button', { name: 'keyboard shortcuts' }).click();
  const dialog = page.getByRole('dialog', { name: 'keyboard shortcuts' });
  await dialog.waitFor();
  assert.deepEqual(await dialog.locator('h3').allInnerTexts(), ['writing', 'blocks', 'board titles', 'navigation', 'pins & find']);
  assert.equal(await dialog.getByRole('img', { name: 'press ctrl plus k' }).count(), 1);
  const violations = (await new AxeBuilder({ page }).include('.shortcut-help').analyze()).violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(violations.map((v) => v.id), []);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
  await page.close();
});
