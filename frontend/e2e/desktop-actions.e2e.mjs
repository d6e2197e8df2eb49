// Desktop actions queued for the front end: a scripted __DEMO_INVOKE__ answers the commands, a
// stand-in shell delivers "desktop://actions", and the root drains the queue and hands each
// action on to the page view.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL, fakeShell } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

function demo() {
  const d = new Date();
  const local = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const pages = {
    today: { id: 'today', date: local, is_open: true, page_number: 1, content_json: null },
    p2: { id: 'p2', date: '2024-12-30', page_number: 1, content_json: null },
    p3: { id: 'p3', date: '2024-12-31', page_number: 2, content_json: null },
  };
  const queue = [[{ kind: 'page', value: 'p2' }]];
  const calls = [];
  window.__queueActions = (actions) => queue.push(actions);
  window.__calls = calls;
  const mention = (p) => ({ page_id: p.id, date: p.date, page_number: p.page_number, what_matters_now: null, lineage_id: null, lineage_mode: null });
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    calls.push([cmd, args]);
    switch (cmd) {
      case 'check_onboarding_complete':
        return true;
      case 'take_desktop_actions':
        return queue.shift() ?? [];
      case 'get_or_create_today':
        return { page: pages.today, lines: [] };
      case 'get_page':
        return pages[args.pageId] ? { page: pages[args.pageId], lines: [] } : null;
      case 'get_page_for_mention':
        return pages[args.pageId] ? mention(pages[args.pageId]) : null;
      case 'get_pin_for_reference':
        return args.pinId === 'pin-1'
          ? { id: 'pin-1', title: null, content: 'x', updated_at: '', scope_label: 'trail', lineage_id: 't1' }
          : null;
      case 'get_pins':
        return args.lineageId === 't1' ? [{ id: 'pin-1', source_page_id: 'p3', lineage_id: 't1' }] : [];
      case 'get_page_count_for_date':
        return 1;
      default:
        return null;
    }
  };
}

test('queued actions are drained at start and on each "desktop://actions"', async () => {
  const page = await openPage(browser, { init: [[demo, null], [fakeShell, {}]] });
  await page.goto(BASE_URL);
  const view = page.locator('.page-view');
  await page.waitForFunction(() => document.querySelector('.page-view')?.dataset.pageId === 'p2');

  await page.evaluate(() => {
    window.__queueActions([{ kind: 'pin', value: 'pin-1' }]);
    window.__shell.emit('desktop://actions');
  });
  await page.waitForFunction(() => document.querySelector('.page-view')?.dataset.revealPin === 'pin-1');
  assert.equal(await view.getAttribute('data-page-id'), 'p3');

  await page.evaluate(() => {
    window.__queueActions([
      { kind: 'capture', value: '  ' },
      { kind: 'page', value: 'absent' },
      { kind: 'capture', value: 'first line  \n\nsecond line' },
      { kind: 'capture', value: 'again' },
    ]);
    window.__shell.emit('desktop://actions');
  });
  await page.locator('.desktop-notice').waitFor();
  assert.equal(await page.locator('.desktop-notice').innerText(), 'this page is not on this device.');
  await page.waitForFunction(() => document.querySelector('.page-view')?.dataset.intentSeq === '3');
  // the captures are appended after the page's own (empty) first paragraph
  const paragraphs = (await page.locator('.page-prose p').allInnerTexts()).filter((t) => t.trim() !== '');
  assert.deepEqual(paragraphs, ['first line', 'second line', 'again']);

  const cmds = await page.evaluate(() => window.__calls.map((c) => c[0]));
  assert.ok(cmds.includes('get_pins'), 'the pin source page comes from get_pins');
  assert.deepEqual(page.errors, []);
});
