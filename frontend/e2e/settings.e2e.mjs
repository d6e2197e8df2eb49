// The settings dialog against the in-browser mock backend (which answers as the native commands
// do): every section's controls save, and a failed save puts the control back and says why; the
// shortcut capture; the passphrase forms; the guarded deletion; the trail folder export; and the
// accessibility rules on every section.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

function install({ seed, fail }) {
  window.__mockFail = fail ?? {};
  // eslint-disable-next-line no-eval
  const user = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    user(call, window);
  };
}

async function openSettings(seed = () => {}, { viewport = { width: 1200, height: 860 }, passphrase = null } = {}) {
  const page = await openPage(browser, { viewport, init: [[install, { seed: String(seed), fail: {} }]] });
  await page.goto(BASE_URL);
  await page.locator('.page-view').waitFor();
  // A lock set up before the start would show the lock screen first.
  if (passphrase) await call(page, 'setup_encryption', { passphrase });
  if (viewport.width <= 480) {
    // The empty what-matters line takes the focus at start, which hides the action bar.
    await page.evaluate(() => document.activeElement?.blur());
    await page.getByRole('button', { name: 'open settings', exact: true }).click();
  } else {
    await page.getByRole('button', { name: 'settings' }).click();
  }
  await page.getByRole('dialog').waitFor();
  return page;
}

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__mockCall(c, a), [cmd, args]);
const setting = (page, key) => call(page, 'get_setting', { key });
const setFail = (page, cmd, text) => page.evaluate(([c, t]) => (window.__mockFail[c] = t), [cmd, text]);
const clearFail = (page) => page.evaluate(() => (window.__mockFail = {}));
const section = (page, name) => page.locator('.shell-sidebar').getByRole('button', { name, exact: true }).click();
const alerts = (page) => page.getByRole('dialog').getByRole('alert').allInnerTexts();

// [section, how the control changes, the setting it saves (or a command's answer), the value it
// should hold after, the command made to fail, what the control shows after the failure]
const SAVES = [
  ['appearance', (p) => p.getByRole('radio', { name: 'dark' }).click(), (p) => setting(p, 'canvas_tone'), 'dark', 'set_setting',
    (p) => p.getByRole('radio', { name: 'cream' }).getAttribute('aria-checked'), 'true'],
  ['appearance', (p) => p.getByRole('radiogroup', { name: 'font' }).getByRole('radio', { name: 'mono' }).click(), (p) => setting(p, 'canvas_font_family'), 'dm-mono', 'set_setting',
    (p) => p.getByRole('radiogroup', { name: 'font' }).getByRole('radio', { name: 'lora' }).getAttribute('aria-checked'), 'true'],
  ['appearance', (p) => p.getByRole('radio', { name: 'large' }).click(), (p) => setting(p, 'ui_scale'), '1.125', 'set_setting',
    (p) => p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--ui-scale').trim() || '1'), '1'],
  ['appearance', (p) => p.getByRole('slider', { name: 'font size' }).fill('20'), (p) => setting(p, 'canvas_font_size'), '20', 'set_setting',
    (p) => p.getByRole('slider', { name: 'font size' }).inputValue(), '16'],
  ['writing', (p) => p.getByRole('checkbox', { name: 'open last page' }).click({ force: true }), (p) => setting(p, 'restore_last_page'), 'true', 'set_setting',
    (p) => p.getByRole('checkbox', { name: 'open last page' }).isChecked(), false],
  ['writing', (p) => p.getByRole('checkbox', { name: 'edit earlier pages' }).click({ force: true }), (p) => setting(p, 'edit_earlier_pages'), 'true', 'set_setting',
    (p) => p.getByRole('checkbox', { name: 'edit earlier pages' }).isChecked(), false],
  ['writing', (p) => p.getByRole('checkbox', { name: 'close to tray' }).click({ force: true }), (p) => setting(p, 'close_to_tray'), 'true', 'set_close_to_tray',
    (p) => p.getByRole('checkbox', { name: 'close to tray' }).isChecked(), false],
  ['writing', (p) => p.getByRole('checkbox', { name: 'start velbrin when i log in' }).click({ force: true }), (p) => call(p, 'get_start_at_login'), true, 'set_start_at_login',
    (p) => p.getByRole('checkbox', { name: 'start velbrin when i log in' }).isChecked(), false],
  ['labs', (p) => p.getByRole('checkbox', { name: 'yjs for continuous trails' }).click({ force: true }), (p) => setting(p, 'enable_yjs'), 'false', 'set_setting',
    (p) => p.getByRole('checkbox', { name: 'yjs for continuous trails' }).isChecked(), true],
];

test('every control saves; a failed save restores the control and shows the failure beside it', async () => {
  for (const [name, change, read, want, failCmd, shown, restored] of SAVES) {
    const label = `${name}: ${want}`;
    const page = await openSettings();
    await section(page, name);
    await setFail(page, failCmd, 'disk full');
    await change(page);
    await page.getByRole('dialog').getByRole('alert').first().waitFor();
    assert.deepEqual(await alerts(page), ['not saved: disk full'], label);
    assert.equal(await shown(page), restored, `${label} restored`);
    assert.notEqual(await read(page), want, `${label} not stored`);

    await clearFail(page);
    await change(page);
    await page.waitForFunction(() => document.querySelectorAll('.settings-row [role="alert"]').length === 0);
    assert.equal(await read(page), want, label);
    assert.deepEqual(page.errors, [], label);
    await page.close();
  }
});

test('the lock timeout saves, tells the idle lock, and comes back on failure', async () => {
  const page = await openSettings(() => {}, { passphrase: 'correct horse' });
  await section(page, 'encryption');
  await page.evaluate(() => window.addEventListener('velbrin:lock-settings', (e) => (window.__lockEvents ??= []).push(e.detail)));
  await page.getByRole('button', { name: 'never' }).click();
  await page.getByRole('button', { name: '15m' }).click();
  await page.getByRole('button', { name: '15m' }).waitFor();
  assert.equal(await setting(page, 'lock_timeout_minutes'), '15');
  assert.deepEqual(await page.evaluate(() => window.__lockEvents), [{ timeoutMin: 15 }]);

  await setFail(page, 'set_lock_timeout', 'no');
  await page.getByRole('button', { name: '15m' }).click();
  await page.getByRole('button', { name: '30m' }).click();
  assert.deepEqual(await alerts(page), ['not saved: no']);
  await page.getByRole('button', { name: '15m' }).waitFor();
  assert.equal(await setting(page, 'lock_timeout_minutes'), '15');
});

test('the shortcut capture waits on modifiers, refuses lone keys and saves the accelerator', async () => {
  const page = await openSettings();
  await section(page, 'writing');
  const row = page.locator('.settings-row').filter({ has: page.locator('.row-title', { hasText: /^shortcut$/ }) });
  const steps = [
    [['Shift'], '…', 'press the keys…'],
    [['Shift+F5'], 'shift f5', 'brings velbrin forward from anywhere, or hides it.'],
    [['F5'], 'shift f5', 'add ctrl, alt or super, so the key still works everywhere else.'],
    [['Control+Alt+KeyJ'], 'ctrl alt j', 'brings velbrin forward from anywhere, or hides it.'],
    [['Escape'], 'ctrl alt j', 'brings velbrin forward from anywhere, or hides it.'],
  ];
  for (const [keys, shown, description] of steps) {
    if (!(await row.getByRole('button', { name: 'press keys' }).count())) await row.getByRole('button', { name: 'change' }).click();
    for (const k of keys) await page.keyboard.press(k);
    await page.waitForFunction(([s]) => document.querySelector('.settings-row .accel')?.textContent === s, [shown]);
    assert.equal(await row.locator('.row-desc').innerText(), description, keys.join());
  }
  assert.equal((await call(page, 'get_global_shortcut')).value, 'ctrl+alt+j');
  assert.equal(await page.getByRole('dialog').count(), 1, 'Escape ended the capture only');
  await row.getByRole('button', { name: 'turn off' }).click();
  await page.waitForFunction(() => document.querySelector('.settings-row .accel')?.textContent === 'off');
});

test('passphrase set-up, change and removal with their hints and the native failure texts', async () => {
  const page = await openSettings();
  await section(page, 'encryption');
  await page.getByRole('button', { name: 'set up' }).click();
  const setup = page.locator('.setup-form');
  await setup.getByLabel('passphrase', { exact: true }).fill('short');
  assert.match(await setup.innerText(), /at least 8 characters/);
  await setup.getByLabel('passphrase', { exact: true }).fill('correct horse');
  await setup.getByLabel('confirm passphrase').fill('correct hors');
  assert.match(await setup.innerText(), /passphrases do not match/);
  assert.equal(await setup.getByRole('button', { name: 'encrypt' }).isDisabled(), true);
  await setup.getByLabel('confirm passphrase').fill('correct horse');
  await setup.getByRole('button', { name: 'encrypt' }).click();
  await setup.waitFor({ state: 'detached' });
  assert.equal(await call(page, 'check_encryption_status'), true);

  // [mode button, current, new, confirm, hint or failure shown]
  const cases = [
    ['change passphrase', 'correct horse', 'correct horse', 'correct horse', 'that is already the passphrase'],
    ['change passphrase', 'wrong one', 'battery staple', 'battery staple', 'that is not the current passphrase'],
    ['turn off', 'wrong one', null, null, 'that is not the current passphrase'],
  ];
  for (const [open, current, next, confirm, text] of cases) {
    await page.getByRole('dialog').getByRole('button', { name: open }).first().click();
    const form = page.locator('.passcode-form');
    await form.getByLabel('current passphrase').fill(current);
    if (next !== null) {
      await form.getByLabel('new passphrase', { exact: true }).fill(next);
      await form.getByLabel('confirm new passphrase').fill(confirm);
    }
    const submit = form.getByRole('button', { name: open === 'turn off' ? 'turn off' : 'change passphrase' });
    if (!(await submit.isDisabled())) await submit.click();
    await page.waitForFunction((t) => document.querySelector('.passcode-form')?.textContent.includes(t), text);
    await form.getByRole('button', { name: 'cancel' }).click();
  }

  await page.getByRole('dialog').getByRole('button', { name: 'change passphrase' }).click();
  let form = page.locator('.passcode-form');
  await form.getByLabel('current passphrase').fill('correct horse');
  await form.getByLabel('new passphrase', { exact: true }).fill('battery staple');
  await form.getByLabel('confirm new passphrase').fill('battery staple');
  await page.keyboard.press('Enter');
  await form.waitFor({ state: 'detached' });

  await page.getByRole('dialog').getByRole('button', { name: 'turn off' }).click();
  form = page.locator('.passcode-form');
  await form.getByLabel('current passphrase').fill('battery staple');
  await form.getByRole('button', { name: 'turn off' }).click();
  await form.waitFor({ state: 'detached' });
  assert.equal(await call(page, 'check_encryption_status'), false);
  await page.getByRole('dialog').getByRole('button', { name: 'set up' }).waitFor();
  assert.deepEqual(page.errors, []);
});

test('delete all asks for the typed word, warns about unsent writing, and starts fresh only after it worked', async () => {
  const page = await openSettings((call) => {
    call('update_what_matters_now', { pageId: call('get_or_create_today').page.id, text: 'keep me' });
    call('__sync_mock', { status: { configured: true, enabled: true, revoked: false }, stats: { local_only: 3, pending_upload: 0 } });
  });
  await section(page, 'danger');
  await page.getByRole('button', { name: 'delete', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByText('some writing on this device has not reached your other devices yet.', { exact: false }).waitFor();
  const confirm = dialog.getByRole('button', { name: 'delete anyway' });
  const box = dialog.getByRole('textbox', { name: 'type "delete" to confirm' });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'delete');
  for (const typed of ['', 'Delete', 'delete ', 'del']) {
    await box.fill(typed);
    assert.equal(await confirm.isDisabled(), true, `"${typed}"`);
  }
  await dialog.getByRole('button', { name: 'send it first' }).click();
  await dialog.getByText('that writing could not be sent.', { exact: false }).waitFor();

  await box.fill('delete');
  await setFail(page, 'delete_all_data', 'database is busy');
  await confirm.click();
  await dialog.getByText('not deleted: database is busy').waitFor();
  assert.equal(await page.locator('.onboarding').count(), 0, 'no fresh start after a failure');
  assert.ok((await call(page, 'get_thread')).length > 0);

  await clearFail(page);
  await confirm.click();
  await page.locator('.onboarding').waitFor();
  assert.deepEqual(await call(page, 'get_thread'), []);
  assert.deepEqual(page.errors, []);
});

test('with nothing unsent at the first check but some at the confirm, the deletion stops and warns', async () => {
  const page = await openSettings();
  await section(page, 'danger');
  await page.getByRole('button', { name: 'delete', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('textbox').fill('delete');
  await call(page, '__sync_mock', { status: { configured: true, enabled: false, revoked: false }, stats: { local_only: 1, pending_upload: 0 } });
  await dialog.getByRole('button', { name: 'confirm' }).click();
  await dialog.getByText('sync is off on this device', { exact: false }).waitFor();
  assert.equal(await page.locator('.onboarding').count(), 0);
  assert.equal(await dialog.getByRole('button', { name: 'send it first' }).count(), 0);
});

test('the trail folder export writes every page, reports progress and asks before overwriting', async () => {
  const page = await openSettings((call) => {
    const t = call('get_or_create_today');
    const garden = call('create_lineage', { name: 'Garden' });
    const beds = call('create_lineage', { name: 'Beds', mode: 'discrete', parentId: garden.id });
    const img = (path) => ({ type: 'paragraph', content: [{ type: 'localImage', attrs: { localPath: path, alt: 'a' } }] });
    call('set_focus_lineage', { pageId: t.page.id, lineageId: beds.id });
    call('save_page_content', { pageId: t.page.id, contentJson: JSON.stringify({ type: 'doc', content: [img('/data/images/u1.png'), img('/elsewhere/x.png')] }), yjsState: null });
    call('create_new_page', { date: '2024-01-05' });
  });
  await section(page, 'data');
  // Prompt answers stand for the folder picker; confirm answers for the overwrite question.
  const answers = ['/exports/one', '/exports/one', false, '/exports/one', true, '/exports/two'];
  page.on('dialog', (d) => {
    const a = answers.shift();
    if (d.type() === 'prompt') void d.accept(String(a));
    else if (a) void d.accept();
    else void d.dismiss();
  });
  const row = page.locator('.settings-row', { hasText: 'export to folder' });
  await row.getByRole('button', { name: 'export' }).click();
  await row.getByText('exported 2 pages across 2 trails; 1 image could not be copied').waitFor();
  const folder = await call(page, '__mock_folder', { targetDir: '/exports/one' });
  const paths = Object.keys(folder.files).sort();
  assert.equal(paths.length, 5, paths.join());
  assert.ok(paths.includes('README.md') && paths.includes('garden/_trail.md') && paths.includes('garden/beds/_trail.md'));
  const nested = paths.find((p) => p.startsWith('garden/beds/2'));
  assert.match(folder.files[nested], /\]\(\.\.\/\.\.\/images\/u1\.png\)/);
  assert.deepEqual(folder.images, { 'u1.png': '/data/images/u1.png' });
  assert.match(folder.files['README.md'], /^# velbrin export — 2 pages across 2 trails — \d{4}-\d\d-\d\d$/m);

  // The folder is not empty now: declining the overwrite leaves no summary; agreeing rewrites.
  await row.getByRole('button', { name: 'export' }).click();
  await page.waitForFunction(() => !document.querySelector('.settings-row [role="status"]'));
  await row.getByRole('button', { name: 'export' }).click();
  await row.getByText('exported 2 pages across 2 trails', { exact: false }).waitFor();

  await setFail(page, 'export_trail_folder_write_batch', 'disk full');
  await row.getByRole('button', { name: 'export' }).click();
  await row.getByText('export failed — disk full; 0 of 5 files written').waitFor();
  assert.deepEqual(page.errors, []);
});

test('a failed backup shows beside its button; a dismissed save dialog shows nothing', async () => {
  const page = await openSettings();
  await section(page, 'data');
  const row = page.locator('.settings-row', { hasText: 'backup everything' });
  await setFail(page, 'backup_database_gui', 'backup cancelled');
  await row.getByRole('button', { name: 'backup' }).click();
  await row.getByRole('button', { name: 'backup' }).waitFor();
  assert.deepEqual(await alerts(page), []);
  await setFail(page, 'backup_database_gui', 'backup failed: disk full');
  await row.getByRole('button', { name: 'backup' }).click();
  await row.getByRole('alert').waitFor();
  assert.equal(await row.getByRole('alert').innerText(), 'backup failed: disk full');
});

test('every section passes the accessibility rules, in both layouts', async () => {
  const sections = ['appearance', 'writing', 'data', 'encryption', 'sync', 'labs', 'danger', 'about'];
  const page = await openSettings(() => {}, { passphrase: 'correct horse' });
  for (const name of sections) {
    await section(page, name);
    if (name === 'danger') await page.getByRole('button', { name: 'delete', exact: true }).click();
    const r = await new AxeBuilder({ page }).include('.modal').analyze();
    const bad = r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
    assert.deepEqual(bad, [], name);
  }

  const phone = await openSettings(() => {}, { viewport: { width: 400, height: 760 } });
  const r = await new AxeBuilder({ page: phone }).include('.modal').analyze();
  assert.deepEqual(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id), [], 'section list');
  await phone.getByRole('button', { name: /^writing/ }).click();
  await phone.getByRole('button', { name: 'back' }).waitFor();
  assert.equal(await phone.getByRole('dialog').locator('h2').innerText(), 'writing');
  await phone.goBack();
  await phone.getByRole('button', { name: /^writing/ }).waitFor();
});
