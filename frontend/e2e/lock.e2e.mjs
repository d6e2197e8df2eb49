// The lock gate inside a stand-in desktop shell: at start with a passphrase set, after the idle
// time (page.clock), the wrong-passphrase note, and the one start after an unlock at launch.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL, fakeShell, shot } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const PAGE = { page: { id: 'p1', date: '2025-01-02', page_number: 1, content_json: null }, lines: [] };
const shellConfig = (extra = {}) => ({
  passphrase: ' right horse ',
  settings: { lock_timeout_minutes: '5' },
  commands: { check_encryption_status: true, check_onboarding_complete: true, get_or_create_today: PAGE, get_page_count_for_date: 1 },
  ...extra,
});

const invokes = (page, name) =>
  page.evaluate((n) => window.__shell.log.filter((m) => m.kind === 'invoke' && m.cmd === n).map((m) => m.args), name);

test('the gate shows at start, refuses a wrong passphrase with its note and opens for the right one', async () => {
  const page = await openPage(browser, { init: [[fakeShell, shellConfig()]] });
  await page.goto(BASE_URL);
  const field = page.locator('.passphrase-input');
  await field.waitFor();
  assert.equal(await page.locator('.page-view').count(), 0);
  assert.ok(await field.evaluate((el) => el === document.activeElement));
  await shot(page, 'lock-cream');

  await field.fill('   ');
  await field.press('Enter');
  await field.fill('wrong');
  await field.press('Enter');
  const note = page.locator('.lock-note');
  await note.waitFor();
  assert.equal(
    await note.innerText(),
    'wrong passphrase. if it was changed on another device, the one before it still opens this one until it syncs.',
  );
  assert.equal(await field.inputValue(), '');
  assert.equal(await note.getAttribute('role'), 'alert');

  await field.fill(' right horse ');
  await field.press('Enter');
  await page.locator('.page-view').waitFor();
  assert.deepEqual(await invokes(page, 'unlock'), [{ passphrase: 'wrong' }, { passphrase: ' right horse ' }]);
  assert.deepEqual(page.errors, []);
});

test('the gate comes back after the idle time and closes the database', async () => {
  const page = await openPage(browser, { ownContext: true, init: [[fakeShell, shellConfig()]] });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator('.passphrase-input').fill(' right horse ');
  await page.locator('.passphrase-input').press('Enter');
  await page.locator('.page-view').waitFor();
  await page.mouse.move(200, 200);
  await page.clock.runFor('04:50');
  assert.equal(await page.locator('.lock-screen').count(), 0, 'not yet: under five idle minutes');
  await page.clock.runFor('00:45');
  await page.locator('.lock-screen').waitFor();
  assert.equal((await invokes(page, 'lock')).length, 1);
  await page.evaluate(() => document.documentElement.setAttribute('data-tone', 'dark'));
  await shot(page, 'lock-dark');
});

test('the gate comes up over an editor that has the focus, also right after the settings closed', async () => {
  const d = new Date();
  const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const page = await openPage(browser, {
    ownContext: true,
    init: [[fakeShell, shellConfig({ commands: { ...shellConfig().commands, get_or_create_today: { ...PAGE, page: { ...PAGE.page, date: today } } } })]],
  });
  await page.clock.install();
  await page.goto(BASE_URL);
  for (const settingsFirst of [false, true]) {
    await page.locator('.passphrase-input').fill(' right horse ');
    await page.locator('.passphrase-input').press('Enter');
    await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
    await page.clock.runFor(1000);
    await page.locator('.tiptap-editor').click();
    await page.keyboard.type('words');
    if (settingsFirst) {
      await page.keyboard.press('Control+,');
      await page.clock.runFor(500);
      await page.getByRole('dialog').waitFor();
      await page.keyboard.press('Escape');
      await page.clock.runFor(500);
      await page.getByRole('dialog').waitFor({ state: 'detached' });
    }
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.tiptap-editor')), 'the editor has the focus');
    await page.clock.runFor('05:31');
    await page.locator('.lock-screen').waitFor();
  }
  assert.deepEqual(page.errors, []);
});

test('a lock-settings event resets the idle time', async () => {
  const page = await openPage(browser, {
    ownContext: true,
    init: [[fakeShell, shellConfig({ commands: { ...shellConfig().commands, check_encryption_status: false } })]],
  });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator('.page-view').waitFor();
  await page.clock.runFor('04:00');
  await page.evaluate(() =>
    window.dispatchEvent(new CustomEvent('velbrin:lock-settings', { detail: { encrypted: true, timeoutMin: 5 } })),
  );
  await page.clock.runFor('04:00');
  assert.equal(await page.locator('.lock-screen').count(), 0);
  await page.clock.runFor('01:31');
  await page.locator('.lock-screen').waitFor();
});

test('after an unlock at launch the reloaded page does not ask again; a later reload does', async () => {
  const page = await openPage(browser, {
    init: [
      [
        (config) => {
          // The launch failure lasts until the first successful unlock of this browser tab.
          const unlocked = sessionStorage.getItem('test:unlocked') === '1';
          config.commands.startup_failure = unlocked
            ? null
            : { message: 'database appears to be encrypted — passphrase required', db_path: '/x/velbrin.db', needs_passphrase: true };
          window.__shellConfig = config;
        },
        shellConfig(),
      ],
      [
        () => {
          const config = window.__shellConfig;
          const log = [];
          window.__shell = { log };
          window.webkit = {
            messageHandlers: {
              velbrin: {
                postMessage(text) {
                  const m = JSON.parse(text);
                  log.push(m);
                  if (m.kind === 'poll') return new Promise(() => {});
                  if (m.kind !== 'invoke') return Promise.resolve({ ok: true, value: null });
                  if (m.cmd === 'unlock') {
                    const ok = m.args.passphrase === config.passphrase;
                    if (ok) sessionStorage.setItem('test:unlocked', '1');
                    return Promise.resolve({ ok: true, value: ok });
                  }
                  if (m.cmd === 'get_setting') return Promise.resolve({ ok: true, value: config.settings[m.args.key] ?? null });
                  return Promise.resolve({ ok: true, value: config.commands[m.cmd] ?? null });
                },
              },
            },
          };
        },
        null,
      ],
    ],
  });
  await page.goto(BASE_URL);
  await page.locator('.lock-screen').waitFor();
  await page.locator('.passphrase-input').fill(' right horse ');
  await Promise.all([page.waitForEvent('load'), page.locator('.passphrase-input').press('Enter')]);
  await page.locator('.page-view').waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem('velbrin:just-unlocked')), null);
  await page.reload();
  await page.locator('.lock-screen').waitFor();
});
