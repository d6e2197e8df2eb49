// Which screen shows for a given set of answers, as a table.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL, shot } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

function scripted(answers) {
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    if (cmd === 'get_setting') return (answers.settings ?? {})[args.key] ?? null;
    if (cmd === 'get_or_create_today')
      return { page: { id: 'p', date: '2025-01-02', page_number: 1, content_json: null }, lines: [] };
    return answers[cmd] ?? null;
  };
}

const phone = { viewport: { width: 390, height: 760 }, contextOptions: { isMobile: true, hasTouch: true } };
const failure = { message: 'file is not a database', db_path: '/home/u/.local/share/app.velbrin.Velbrin/velbrin.db', needs_passphrase: false };

const rows = [
  ['not onboarded', {}, {}, '.onboarding'],
  ['onboarded', { check_onboarding_complete: true }, {}, '.page-view'],
  ['a startup failure', { check_onboarding_complete: true, startup_failure: failure }, {}, '.startup-failure'],
  ['a launch that needs the passphrase', { startup_failure: { ...failure, needs_passphrase: true } }, {}, '.lock-screen'],
  ['a coarse phone, try_new_shell unset', { check_onboarding_complete: true }, phone, '.shell-app'],
  ['a coarse phone, try_new_shell "true"', { check_onboarding_complete: true, settings: { try_new_shell: 'true' } }, phone, '.shell-app'],
  ['a coarse phone, try_new_shell "false"', { check_onboarding_complete: true, settings: { try_new_shell: 'false' } }, phone, '.page-view'],
];

for (const [label, answers, options, selector] of rows) {
  test(`screen choice: ${label} shows ${selector}`, async () => {
    const page = await openPage(browser, { ...options, init: [[scripted, answers]] });
    await page.goto(BASE_URL);
    await page.locator(selector).waitFor();
    if (selector === '.startup-failure') {
      const text = await page.locator('.startup-failure').innerText();
      assert.match(text, /your writing could not be opened\.[\s\S]*velbrin\.db[\s\S]*file is not a database/);
      await shot(page, 'startup-failure-cream');
      await page.evaluate(() => document.documentElement.setAttribute('data-tone', 'dark'));
      await shot(page, 'startup-failure-dark');
    }
    assert.deepEqual(page.errors, []);
  });
}

test('the phone-sized touch window without the phone layout gets the action bar and no title bar', async () => {
  const page = await openPage(browser, {
    ...phone,
    init: [[scripted, { check_onboarding_complete: true, settings: { try_new_shell: 'false', canvas_tone: 'dark' } }]],
  });
  await page.goto(BASE_URL);
  await page.locator('.page-view').waitFor();
  assert.equal(await page.locator('.titlebar').count(), 0);
  await page.locator('.mobile-action-bar').waitFor();
  await shot(page, 'phone-page-dark');
  await page.getByRole('button', { name: 'open memory' }).tap();
  await page.locator('.memory-view').waitFor();
  await page.goBack();
  await page.locator('.page-view').waitFor();
});

test('the screenshot hook opens the chosen space without the start-up commands', async () => {
  const page = await openPage(browser, {
    init: [
      [
        () => {
          window.__VR__ = { space: 'memory', theme: 'dark', onboarding: false };
          window.__vrCalls = [];
          window.__VR_INVOKE__ = async (cmd, args) => {
            window.__vrCalls.push(cmd === 'get_setting' ? `${cmd}:${args.key}` : cmd);
            return cmd === 'get_thread' ? [] : null;
          };
        },
        null,
      ],
    ],
  });
  await page.goto(BASE_URL);
  await page.waitForFunction(() => window.__VR_READY__ === true);
  assert.equal(await page.evaluate(() => document.fonts.status), 'loaded');
  await page.locator('.memory-view').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.tone), 'dark');
  const calls = await page.evaluate(() => window.__vrCalls);
  assert.ok(calls.includes('get_setting:try_new_shell'));
  for (const c of ['startup_failure', 'check_encryption_status', 'check_onboarding_complete', 'take_desktop_actions', 'get_setting:canvas_tone'])
    assert.ok(!calls.includes(c), `${c} must not be called`);
});

test('a file dragged over the window outside the editor is held back; plain text is not', async () => {
  const page = await openPage(browser, { init: [[scripted, { check_onboarding_complete: true }]] });
  await page.goto(BASE_URL);
  await page.locator('.page-view').waitFor();
  const prevented = await page.evaluate(() =>
    ['file', 'text', 'uri'].map((kind) => {
      const dt = new DataTransfer();
      if (kind === 'file') dt.items.add(new File(['x'], 'x.txt', { type: 'text/plain' }));
      else if (kind === 'uri') dt.setData('text/uri-list', 'file:///etc/hosts');
      else dt.setData('text/plain', 'words');
      const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
      document.querySelector('.page-view').dispatchEvent(over);
      return over.defaultPrevented;
    }),
  );
  assert.deepEqual(prevented, [true, false, true]);
});
