// Writing in the phone layout across screen changes, in Chromium with touch emulation against the
// in-browser mock backend: what was typed is on the page and in memory after going to memory and
// back through the tab bar, typing again keeps it, writing whose save fails is neither shown as
// lost nor saved over, in the phone layout and after the window widens into the desktop one, and
// a read that answers with the page as it was before the last save does not put that older copy
// on the page.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { openShellIn, tab, touch, until } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const PHONE = { width: 390, height: 844 };
const editor = (page) => page.locator('.shell-app .tiptap-editor[contenteditable="true"]');
const editorText = (page) => editor(page).innerText().then((t) => t.trim());

/** Today's page as the mock stores it: the text of its document and its what-matters line. */
const stored = (page) =>
  page.evaluate(async () => {
    const p = (await window.__mockCall('get_or_create_today')).page;
    const out = [];
    const walk = (n) => (n.text && out.push(n.text), (n.content ?? []).forEach(walk));
    if (p.content_json) walk(JSON.parse(p.content_json));
    return { text: out.join(''), wmn: p.what_matters_now ?? '' };
  });

/** Typing ends as a person ends it: a tap beside the editor puts the keyboard away. */
async function stopTyping(page) {
  const line = await page.locator('.phone-page .page-header .line').first().boundingBox();
  await page.touchscreen.tap(line.x + line.width / 2, line.y + line.height / 2);
  await tab(page, 'memory').waitFor();
}

async function toMemoryAndBack(page, { preview }) {
  await tab(page, 'memory').tap();
  await page.locator('.phone-memory .page-row .preview', { hasText: preview }).waitFor();
  await tab(page, 'page').tap();
  await editor(page).waitFor();
}

test('what was typed is on the page and in memory after going to memory and back, and typing again keeps it', async () => {
  const page = await openShellIn(browser, PHONE);
  await editor(page).tap();
  await page.keyboard.type('the river was high');
  await page.locator('.phone-page .wmn input').tap();
  await page.keyboard.type('cross before noon');
  await stopTyping(page);
  await until(page, async () => {
    const p = (await window.__mockCall('get_or_create_today')).page;
    return (p.content_json ?? '').includes('the river was high') && p.what_matters_now === 'cross before noon';
  });
  // the card shows the what-matters line; the page its writing, read again, not the copy from before it
  await toMemoryAndBack(page, { preview: 'cross before noon' });
  assert.equal(await editorText(page), 'the river was high');
  assert.equal(await page.locator('.phone-page .wmn input').inputValue(), 'cross before noon');

  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type(', we waited');
  await stopTyping(page);
  await until(page, async () => (await window.__mockCall('get_or_create_today')).page.content_json.includes('we waited'));
  assert.deepEqual(await stored(page), { text: 'the river was high, we waited', wmn: 'cross before noon' });

  // memory opened before the save fires still reads what was typed; a page without a
  // what-matters line shows the start of its document on its card
  await page.evaluate(() => window.__mockCall('update_what_matters_now', { pageId: document.querySelector('.phone-page').dataset.pageId, text: '' }));
  await toMemoryAndBack(page, { preview: 'the river was high, we waited' });
  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type(' for the ferry');
  await stopTyping(page);
  await toMemoryAndBack(page, { preview: 'the river was high, we waited for the ferry' });
  assert.equal(await editorText(page), 'the river was high, we waited for the ferry');
  assert.equal((await stored(page)).text, 'the river was high, we waited for the ferry');
  assert.deepEqual(page.errors, []);
});

test('writing whose save fails is shown after memory and after the window widens, and the next save carries it', async () => {
  const page = await openShellIn(browser, PHONE);
  await editor(page).tap();
  await page.keyboard.type('kept');
  await stopTyping(page);
  await until(page, async () => ((await window.__mockCall('get_or_create_today')).page.content_json ?? '').includes('kept'));

  await page.evaluate(() => (window.__mockFail.save_page_content = 'database is locked'));
  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type(' and not lost');
  await page.getByRole('alert').filter({ hasText: 'not saved yet' }).waitFor();
  await stopTyping(page);
  await tab(page, 'memory').tap();
  await page.locator('.phone-memory .page-row').first().waitFor();
  await tab(page, 'page').tap();
  await editor(page).waitFor();
  assert.equal(await editorText(page), 'kept and not lost', 'the writing waiting for its retry, not the stored text');

  // typing on replaces the failed save with a newer one that still holds its words
  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type('!');
  await page.evaluate(() => delete window.__mockFail.save_page_content);
  await until(page, async () => ((await window.__mockCall('get_or_create_today')).page.content_json ?? '').includes('!'));
  assert.equal((await stored(page)).text, 'kept and not lost!');

  // the desktop layout, when the window widens while a save fails, shows the writing too
  await page.evaluate(() => (window.__mockFail.save_page_content = 'database is locked'));
  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type(' wide');
  await page.getByRole('alert').filter({ hasText: 'not saved yet' }).waitFor();
  await stopTyping(page);
  await page.setViewportSize({ width: 1100, height: 844 });
  const desktop = page.locator('.page-view .tiptap-editor[contenteditable="true"]');
  await desktop.waitFor();
  await until(page, () => document.querySelector('.page-view .tiptap-editor')?.textContent === 'kept and not lost! wide');
  await page.evaluate(() => delete window.__mockFail.save_page_content);
  await desktop.locator('p').first().click();
  await page.keyboard.press('End');
  await page.keyboard.type('.');
  await until(page, async () => ((await window.__mockCall('get_or_create_today')).page.content_json ?? '').includes('wide.'));
  assert.equal((await stored(page)).text, 'kept and not lost! wide.');
  assert.deepEqual(page.errors, []);
});

// A scripted host whose first read of a page after each save answers the page as it was before
// that save, as a read that overtook the save would; every later read answers what is stored.
function overtakingHost() {
  const d = new Date();
  const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const page = { id: 'p1', date: today, page_number: 1, is_open: true, lineage_id: null, what_matters_now: null, created_at: `${today}T08:00:00Z`, content_json: null };
  let before = null;
  window.__stored = () => page.content_json;
  const withLines = (p) => ({ page: { ...p }, lines: [], session_markers: [] });
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    switch (cmd) {
      case 'check_onboarding_complete': return true;
      case 'local_today': return today;
      case 'get_or_create_today': return withLines(page);
      case 'get_page': {
        const old = before;
        before = null;
        return withLines(old ?? page);
      }
      case 'get_focuses_for_date': return [{ id: 'p1', date: today, page_number: 1 }];
      case 'get_thread': return [];
      case 'save_page_content':
        before = { ...page };
        page.content_json = args.contentJson;
        return null;
      default: return null;
    }
  };
}

test('a read that overtook the last save does not bring its older copy back onto the page', async () => {
  const page = await openPage(browser, { ...touch(PHONE), init: [[overtakingHost, null]] });
  await page.goto(BASE_URL);
  await editor(page).tap();
  await page.keyboard.type('low tide');
  await stopTyping(page);
  await until(page, () => (window.__stored() ?? '').includes('low tide'));
  await tab(page, 'memory').tap();
  await page.locator('.phone-memory').waitFor();
  await tab(page, 'page').tap();
  await editor(page).waitFor();
  assert.equal(await editorText(page), 'low tide', 'what was stored, not the copy from before the save');
  await editor(page).locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type(' at six');
  await stopTyping(page);
  await until(page, () => (window.__stored() ?? '').includes('at six'));
  assert.match(await page.evaluate(() => window.__stored()), /"text":"low tide at six"/);
  assert.deepEqual(page.errors, []);
});
