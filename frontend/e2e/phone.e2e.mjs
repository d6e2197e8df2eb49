// The phone layout in Chromium with touch emulation, against the in-browser mock backend (and a
// scripted host for sync): screens and sheets open and close by gesture and by going back,
// writing, pinning, search, the lock, sync set-up, the keyboard inset and the caret, axe on every
// screen, and touch targets of at least 44 × 44 CSS px.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { SIZES, touch, checkScreen, drag, openShellIn, until } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const openShell = (viewport, options) => openShellIn(browser, viewport, options);

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__mockCall(c, a), [cmd, args]);

const tab = (page, name) => page.locator('nav[aria-label="sections"]').getByRole('button', { name, exact: true });
const topScreen = (page) => page.locator('.pushed.top');

for (const viewport of SIZES) {
  const at = `${viewport.width}×${viewport.height}`;

  test(`${at}: onboarding, writing, the tabs, every settings screen by back button, history and edge swipe`, async () => {
    const page = await openShell(viewport, { onboarded: false });
    for (const title of ['write', 'pin', 'trail', 'memory']) {
      await page.locator('.shell-gate h1', { hasText: title }).waitFor();
      await checkScreen(page, `onboarding ${title}`);
      await page.locator('.shell-gate .primary').click();
    }
    const editor = page.locator('.shell-app .tiptap-editor[contenteditable="true"]');
    await editor.waitFor();
    await checkScreen(page, 'page');
    await editor.tap();
    await page.keyboard.type('a phone thought');
    await page.locator('.strip[aria-label="editing"]').waitFor();
    await checkScreen(page, 'page while editing');
    await until(page, async () => JSON.stringify((await window.__mockCall('get_or_create_today')).page.content_json ?? '').includes('a phone thought'));
    await page.evaluate(() => document.activeElement?.blur());

    await tab(page, 'memory').click();
    await page.locator('.phone-memory .page-row').first().waitFor();
    await checkScreen(page, 'memory');
    await tab(page, 'settings').click();
    await page.locator('.phone-settings').waitFor();
    await checkScreen(page, 'settings');

    const rows = ['tone', 'font', 'size', 'writing', 'data', 'lock', 'sync', 'labs', 'about'];
    const closers = [
      ['back button', () => topScreen(page).getByRole('button', { name: 'back' }).click()],
      ['history', () => page.goBack()],
      ['edge swipe', () => drag(page, { x: 4, y: 400 }, { x: viewport.width * 0.8, y: 405 }, 4)],
    ];
    for (const [i, row] of rows.entries()) {
      await page.locator('.phone-settings').getByRole('button', { name: new RegExp(`^${row}`) }).click();
      await topScreen(page).waitFor();
      await checkScreen(page, `settings › ${row}`);
      const [how, close] = closers[i % closers.length];
      await close();
      await topScreen(page).waitFor({ state: 'detached' });
      assert.ok(await page.locator('.phone-settings').isVisible(), `${row} closed by ${how}`);
    }
    // A slow, short edge drag slides the screen back instead of popping it.
    await page.locator('.phone-settings').getByRole('button', { name: /^about/ }).click();
    await topScreen(page).waitFor();
    await drag(page, { x: 4, y: 400 }, { x: viewport.width * 0.2, y: 400 }, 20);
    assert.equal(await topScreen(page).count(), 1);
    await page.goBack();
    await topScreen(page).waitFor({ state: 'detached' });
    assert.deepEqual(page.errors, []);
  });

  test(`${at}: sheets close by scrim, by dragging the handle and by going back; only one is open`, async () => {
    const page = await openShell(viewport, {
      seed: (call) => {
        const t = call('get_or_create_today');
        call('create_new_page', { date: t.page.date });
      },
    });
    await page.locator('.phone-page').waitFor();
    const date = page.locator('.page-header .date');
    const sheet = page.locator('.phone-sheet');
    const closers = [
      ['scrim', async () => page.mouse.click(viewport.width / 2, 40)],
      ['handle drag', async () => {
        const box = await page.locator('.phone-sheet .handle').boundingBox();
        await drag(page, { x: box.x + box.width / 2, y: box.y + 8 }, { x: box.x + box.width / 2, y: viewport.height - 10 }, 6);
      }],
      ['history', () => page.goBack()],
    ];
    for (const [how, close] of closers) {
      await date.click();
      await sheet.waitFor();
      await checkScreen(page, `date sheet (${how})`);
      await close();
      await sheet.waitFor({ state: 'detached' });
    }
    await page.getByRole('button', { name: 'pages of the day' }).click();
    await page.locator('[data-sheet="pages"]').waitFor();
    await checkScreen(page, 'pages sheet');
    assert.equal(await page.locator('.phone-sheet').count(), 1);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual(page.errors, []);
  });
}

test('memory reads past its first hundred pages as the list scrolls, and search narrows it', async () => {
  const page = await openShell(SIZES[0], {
    seed: (call) => {
      for (let i = 0; i < 130; i++) {
        const d = new Date(2024, 0, 1 + i);
        const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
        const p = call('create_new_page', { date });
        call('save_page_content', {
          pageId: p.page.id,
          contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: i === 7 ? 'the lighthouse' : `day ${i}` }] }] }),
          yjsState: null,
        });
      }
    },
  });
  await page.locator('.phone-page').waitFor();
  await tab(page, 'memory').click();
  const rows = page.locator('.phone-memory .page-row');
  await rows.first().waitFor();
  const total = (await call(page, 'get_thread', { limit: 1000, offset: 0, orderBy: 'date' })).length;
  assert.ok(total > 100);
  for (let i = 0; i < 20 && (await rows.count()) < total; i++) {
    await page.locator('.phone-memory .list').evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.waitForTimeout(50);
  }
  assert.equal(await rows.count(), total);
  await page.getByRole('searchbox', { name: 'search' }).fill('lighthouse');
  await page.waitForFunction(() => document.querySelectorAll('.phone-memory .page-row').length === 1);
  await rows.first().click();
  await page.locator('.pushed.top .phone-reading').waitFor();
  await checkScreen(page, 'reading');
  await page.goBack();
  await page.locator('.pushed.top').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});

test('a pinned block put on the page again carries no pin id', async () => {
  const page = await openShell(SIZES[0], {
    seed: (call) => {
      const t = call('get_or_create_today');
      call('save_page_content', {
        pageId: t.page.id,
        contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'keep this line' }] }] }),
        yjsState: null,
      });
    },
  });
  const editor = page.locator('.shell-app .tiptap-editor[contenteditable="true"]');
  await editor.locator('p').first().tap();
  await page.locator('.strip').getByRole('button', { name: 'pin', exact: true }).tap();
  await page.waitForFunction(() => document.querySelectorAll('.shell-app .tiptap-editor [data-pin-id]').length === 1);
  await page.getByRole('button', { name: /^pins/ }).click();
  await page.locator('.phone-pins .pin').first().waitFor();
  await checkScreen(page, 'pins');
  await page.getByRole('button', { name: 'put on page' }).click();
  await page.locator('.toast', { hasText: 'the pin is on the page' }).waitFor();
  const blocks = await editor.evaluate((el) => [...el.children].map((c) => [c.textContent, c.getAttribute('data-pin-id')]));
  assert.ok(blocks.filter(([t]) => t.includes('keep this line')).length >= 2, 'the pin is on the page a second time');
  assert.equal(blocks.filter(([, id]) => id).length, 1, 'only the source block carries the pin');
  assert.deepEqual(page.errors, []);
});

// A scripted host that keeps its passphrase across reloads, as the database file would.
function lockHost() {
  const today = new Date().toISOString().slice(0, 10);
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    const pass = sessionStorage.getItem('test-pass');
    switch (cmd) {
      case 'check_onboarding_complete': return true;
      case 'get_or_create_today': return { page: { id: 'p', date: today, page_number: 1, is_open: true, content_json: null, lineage_id: null }, lines: [] };
      case 'check_encryption_status': return pass !== null;
      case 'setup_encryption': sessionStorage.setItem('test-pass', args.passphrase); return null;
      case 'unlock': return args.passphrase === pass;
      default: return null;
    }
  };
}

test('the lock: set up from settings, then the gate refuses a wrong passphrase and opens for the right one', async () => {
  const page = await openPage(browser, { ...touch(SIZES[0]), init: [[lockHost]] });
  await page.goto(BASE_URL);
  await page.locator('.phone-page').waitFor();
  await tab(page, 'settings').click();
  await page.locator('.phone-settings').getByRole('button', { name: /^lock/ }).click();
  await topScreen(page).getByRole('button', { name: 'set up' }).click();
  const fields = topScreen(page).locator('input[type="password"]');
  await fields.nth(0).fill('short');
  await fields.nth(1).fill('short');
  await topScreen(page).getByText('at least 8 characters').waitFor();
  await fields.nth(0).fill('correct horse');
  await fields.nth(1).fill('correct horse');
  await checkScreen(page, 'lock form');
  await topScreen(page).getByRole('button', { name: 'turn the lock on' }).click();
  await page.locator('.toast', { hasText: 'the lock is on, on every device' }).waitFor();
  await topScreen(page).waitFor({ state: 'detached' });
  assert.match(await page.locator('.phone-settings').getByRole('button', { name: /^lock/ }).innerText(), /on/);

  await page.reload();
  const field = page.locator('.shell-gate input.passphrase');
  await field.waitFor();
  await checkScreen(page, 'lock gate');
  await field.fill('wrong one');
  await page.locator('.shell-gate .primary').dispatchEvent('pointerdown');
  await page.locator('.shell-gate [role="alert"]').waitFor();
  assert.equal(await field.inputValue(), '');
  await field.fill('correct horse');
  await page.locator('.shell-gate .primary').dispatchEvent('pointerdown');
  await page.locator('.phone-page').waitFor();
  assert.deepEqual(page.errors, []);
});

test('the caret stays in sight when the keyboard takes the lower part of the viewport', async () => {
  const lines = Array.from({ length: 60 }, (_, i) => ({ type: 'paragraph', content: [{ type: 'text', text: `line ${i}` }] }));
  const page = await openShell(SIZES[0], {
    seed: `(call) => { const t = call('get_or_create_today'); call('save_page_content', { pageId: t.page.id, contentJson: ${JSON.stringify(JSON.stringify({ type: 'doc', content: lines }))}, yjsState: null }); }`,
  });
  const editor = page.locator('.shell-app .tiptap-editor[contenteditable="true"]');
  await editor.locator('p').nth(40).tap();
  await page.keyboard.press('End');
  // The on-screen keyboard, as the viewport sees it: the visible height shrinks.
  await page.setViewportSize({ width: 390, height: 480 });
  await page.keyboard.type(' typed');
  await page.waitForFunction(() => {
    const sel = window.getSelection();
    if (!sel || !sel.rangeCount) return false;
    const r = sel.getRangeAt(0).getBoundingClientRect();
    const vv = window.visualViewport;
    const bottom = (vv?.offsetTop ?? 0) + (vv?.height ?? innerHeight);
    const strip = document.querySelector('.strip')?.getBoundingClientRect().top ?? bottom;
    return r.height > 0 && r.top >= 0 && r.bottom <= Math.min(bottom, strip);
  });
  assert.deepEqual(page.errors, []);
});

// A scripted host for sync: the relay and enrolment answers of a working hosted relay, and a
// delete that fails after the relay deleted the account.
function syncHost({ relay }) {
  const words = Array.from({ length: 24 }, (_, i) => `word${i}`).join(' ');
  let status = { relay_url: null, user_id: null, device_id: null, enabled: false, configured: false, last_seen_user_seq: 0, last_sync_at_ms: null, last_error: null, keys_at_rest_unprotected: false, revoked: false };
  window.__calls = [];
  window.__deleteFailure = 'database is locked';
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    window.__calls.push([cmd, args]);
    switch (cmd) {
      case 'check_onboarding_complete': return true;
      case 'get_or_create_today': return { page: { id: 'p', date: new Date().toISOString().slice(0, 10), page_number: 1, is_open: true, content_json: null, lineage_id: null }, lines: [] };
      case 'sync_status': return status;
      case 'sync_list_devices': return status.configured ? [{ id: 'd1', label: 'phone', created_at: 0, revoked_at: null, device_kex_pub: null, device_sign_pub: 'x', last_seen_ms: Date.now() }] : [];
      case 'sync_generate_phrase': return words;
      case 'sync_relay_health': return { mode: 'multi_user' };
      case 'sync_init':
        status = { ...status, relay_url: args.relayUrl, user_id: 'u1', device_id: 'd1', configured: true };
        return { device_id: 'd1', user_id: 'u1' };
      case 'sync_set_enabled': status = { ...status, enabled: args.enabled }; return null;
      case 'sync_delete_account': throw window.__deleteFailure;
      default: return null;
    }
  };
  window.__relay = relay;
}

test('sync: set up a new account on the hosted relay, copy the phrase, turn sync on, and offer deleting the account', async () => {
  const page = await openPage(browser, {
    ...touch(SIZES[0]),
    contextOptions: { isMobile: true, hasTouch: true, permissions: ['clipboard-read', 'clipboard-write'] },
    init: [[syncHost, { relay: null }]],
  });
  await page.goto(BASE_URL);
  await page.locator('.phone-page').waitFor();
  await tab(page, 'settings').click();
  await page.locator('.phone-settings').getByRole('button', { name: /^sync/ }).click();
  await topScreen(page).getByRole('button', { name: 'set up sync' }).click();
  await topScreen(page).locator('.phone-setup [data-testid="phrase"]').waitFor();
  await checkScreen(page, 'set up: phrase');
  await topScreen(page).getByRole('button', { name: 'copy the phrase' }).click();
  await page.locator('.toast', { hasText: 'phrase copied' }).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^word0 word1/);
  await topScreen(page).getByRole('button', { name: 'next' }).click();
  await topScreen(page).getByRole('radiogroup', { name: 'relay' }).waitFor();
  await checkScreen(page, 'set up: relay');
  await topScreen(page).getByRole('button', { name: 'connect' }).click();
  await topScreen(page).getByRole('button', { name: 'turn on' }).waitFor();
  await checkScreen(page, 'set up: done');
  await topScreen(page).getByRole('button', { name: 'turn on' }).click();
  await topScreen(page).locator('.phone-sync').waitFor();
  const calls = await page.evaluate(() => window.__calls.map(([c]) => c));
  assert.ok(calls.includes('sync_init') && calls.includes('sync_set_enabled'));
  assert.ok(await topScreen(page).getByRole('switch').isChecked());
  await checkScreen(page, 'sync');

  await topScreen(page).getByRole('button', { name: 'delete account' }).click();
  await page.locator('[data-sheet="sync-delete-account"]').waitFor();
  await checkScreen(page, 'delete account sheet');
  await page.goBack();
  await page.locator('.phone-sheet').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});
