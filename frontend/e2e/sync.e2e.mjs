// The sync panel, the pairing code input and the header's sync pill, against the in-browser mock
// (which answers as the native sync and pairing commands do): setting up a new account, restoring
// one, joining by typed or pasted words and by a QR code read from a fake camera, adding a device from the
// existing side, revoking it, the failure texts, and the pill's states. Every panel step passes
// the accessibility rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { cameraBrowser, closeCameraBrowsers } from './camera.mjs';
import { sharedBrowser, closeSharedBrowser, openPage, BASE_URL, shot } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));
after(closeSharedBrowser);

const UID = '3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b';
const TOK = '9b1c2d3e-4f50-4a6b-8c7d-0e1f2a3b4c5d';
const SEC = 'c2VjcmV0LW9ubHktaW4tdGhlLXFyLWltYWdlLXh4eHg=';
const RELAY = 'http://127.0.0.1:8787';
// Words the mock knows as phrase words.
const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident account accuse achieve acid acoustic acquire across act action actor actress actual'.split(' ');
const PHRASE = WORDS.join(' ');
const DAY = 86_400_000;

function install({ seed, fail }) {
  window.__mockFail = fail ?? {};
  // eslint-disable-next-line no-eval
  const user = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    user(call, window);
  };
}

async function openApp({ seed = () => {}, fail = {}, context = null, ownContext = false } = {}) {
  const page = context
    ? await context.newPage()
    : await openPage(await browser, { viewport: { width: 1300, height: 900 }, ownContext, contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] } });
  page.errors ??= [];
  page.logs = [];
  page.on('console', (m) => page.logs.push(m.text()));
  await page.addInitScript(install, { seed: String(seed), fail });
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor').waitFor();
  return page;
}

/** Opens the sync panel: the settings' sync section. */
async function openSync(page) {
  await page.locator('button[aria-label="settings"]').click();
  await page.locator('.shell-sidebar').getByRole('button', { name: 'sync', exact: true }).click();
  await page.locator('.sync-panel .tabs, .sync-panel .revoked-note').first().waitFor();
}

const mock = (page, knobs = {}) => page.evaluate((k) => window.__mockCall('__sync_mock', k), knobs);
const setFail = (page, cmd, text) => page.evaluate(([c, t]) => (t === null ? delete window.__mockFail[c] : (window.__mockFail[c] = t)), [cmd, text]);
const panel = (page) => page.locator('.sync-panel');
const callout = (page) => page.locator('.sync-panel .callout[role="alert"] .callout-text');
const button = (page, name) => panel(page).getByRole('button', { name, exact: true });

async function axe(page, step, failures) {
  const r = await new AxeBuilder({ page }).include('.modal').analyze();
  for (const v of r.violations.filter((x) => x.impact === 'serious' || x.impact === 'critical'))
    failures.push(`${step}: ${v.id} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

const configuredSeed = (extra = {}) =>
  `(call) => call('__sync_mock', ${JSON.stringify({
    status: { configured: true, enabled: true, relay_url: RELAY, user_id: UID, device_id: 'dev-this-000000000001', last_sync_at_ms: null, ...extra.status },
    devices: extra.devices ?? [],
    ...(extra.knobs ?? {}),
  })})`;

test('new account: generate, copy the phrase (gone from the clipboard after a minute), relay checks, connect, turn on', async () => {
  // A fake clock is installed on a whole context, so this test has its own.
  const page = await openApp({ ownContext: true });
  const axeFailures = [];
  await page.clock.install();
  await openSync(page);
  await axe(page, 'three entries', axeFailures);
  await button(page, 'generate').click();
  const box = panel(page).locator('.phrase-box');
  const phrase = await box.innerText();
  assert.equal(phrase.trim().split(/\s+/).length, 24);
  await axe(page, 'phrase', axeFailures);
  await box.click();
  await panel(page).locator('.toast').waitFor();
  assert.equal(await panel(page).locator('.toast').innerText(), 'phrase copied. it leaves the clipboard in a minute.');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), phrase);
  await page.clock.runFor(61_000);
  // The timer's clear reads the clipboard back and then writes it, both asynchronous: give the
  // page a moment (real time, outside the fake clock) to finish.
  let left = phrase;
  for (let i = 0; i < 100 && left !== ''; i++) {
    left = await page.evaluate(() => navigator.clipboard.readText());
    if (left !== '') await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(left, '', 'the phrase left the clipboard');

  await button(page, 'next').click();
  await axe(page, 'relay', axeFailures);
  await panel(page).getByRole('radio', { name: /self-host/ }).click();
  const url = panel(page).getByRole('textbox', { name: 'relay url' });
  for (const bad of ['ftp://relay.test', 'httpx//relay.test', '']) {
    await url.fill(bad);
    await button(page, 'connect').click();
    assert.equal(await callout(page).innerText(), 'relay url must start with http:// or https://', bad);
  }
  // The relay's own refusal comes back as its text.
  await url.fill('http://relay.test');
  await button(page, 'connect').click();
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text')?.textContent?.includes('localhost'));
  await url.fill(RELAY);
  await panel(page).getByRole('textbox', { name: 'device label' }).fill('desk');
  await button(page, 'connect').click();
  await panel(page).locator('[data-step="done"]').waitFor().catch(async (e) => {
    throw new Error(`${e}: ${await panel(page).innerText()}`);
  });
  await axe(page, 'done', axeFailures);
  await button(page, 'turn on').click();
  await button(page, 'pause').waitFor();
  const st = await mock(page);
  assert.deepEqual([st.status.configured, st.status.enabled, st.status.relay_url, st.devices[0].label], [true, true, RELAY, 'desk']);
  assert.equal(st.status.last_sync_at_ms, null, 'no pull is forced after a new account');
  assert.ok(!(await panel(page).innerText()).includes(phrase), 'the phrase is not shown once connected');
  await axe(page, 'configured account', axeFailures);
  assert.deepEqual(axeFailures, []);
  assert.deepEqual(page.errors, []);
});

test('restore: "generate new" makes a phrase, 23 or 25 words are refused, failures map, and turning on forces a pull', async () => {
  const page = await openApp({ seed: `(call) => call('__sync_mock', { accounts: [${JSON.stringify(PHRASE)}] })` });
  await openSync(page);
  await button(page, 'restore').click();
  await panel(page).getByRole('radio', { name: 'generate new' }).click();
  await panel(page).locator('.phrase-box').waitFor();
  assert.equal((await panel(page).locator('.phrase-box').innerText()).trim().split(/\s+/).length, 24);
  await panel(page).getByRole('radio', { name: 'i have a phrase' }).click();
  const typed = panel(page).locator('#sync-typed-phrase');
  for (const n of [23, 25]) {
    await typed.fill(Array.from({ length: n }, (_, i) => WORDS[i % 24]).join(' '));
    await button(page, 'next').click();
    assert.equal(await callout(page).innerText(), 'phrase must be 24 words', `${n} words`);
  }
  // An unknown phrase: the relay has no account for it.
  await typed.fill([...WORDS].reverse().join('  \n '));
  await button(page, 'next').click();
  assert.equal(await panel(page).locator('.relay-addr').innerText(), 'relay.velbrin.app');
  await button(page, 'connect').click();
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text')?.textContent?.startsWith('no account'));
  assert.equal(await callout(page).innerText(), 'no account matches this phrase. check the words, or set up a new account instead.');
  for (const [text, shown] of [
    ['enroll failed: pubkey_mismatch', 'a different account owns this relay. check the phrase or relay url.'],
    ["can't reach https://relay.velbrin.app: timed out", "can't reach https://relay.velbrin.app: timed out"],
  ]) {
    await setFail(page, 'sync_recover', text);
    await button(page, 'connect').click();
    await page.waitForFunction((t) => document.querySelector('.sync-panel .callout-text')?.textContent === t, shown);
  }
  await setFail(page, 'sync_recover', null);
  await button(page, 'back').click();
  await typed.fill(WORDS.join('   \n'));
  await button(page, 'next').click();
  await button(page, 'connect').click();
  await button(page, 'turn on').click();
  await page.waitForFunction(async () => (await window.__mockCall('sync_status')).last_sync_at_ms != null);
  assert.deepEqual(page.errors, []);
});

test('joining by pasted words: the fields fill in, the code carries no secret, and the refusals read as the panel says', async () => {
  const page = await openApp();
  await openSync(page);
  await button(page, 'pair').click();
  const failures = [];
  await axe(page, 'join form', failures);
  await panel(page).locator('#sync-paste').fill(`relay: ${RELAY}\nuser id: ${UID}\nphrase: ${TOK.replaceAll('-', ' ').toUpperCase()}`);
  assert.equal(await panel(page).getByRole('textbox', { name: 'relay url' }).inputValue(), RELAY);
  assert.equal(await panel(page).getByRole('textbox', { name: 'user id (shown on the other device)' }).inputValue(), UID);
  await button(page, 'join').click();
  // Typed words never hold the QR-only secret, so the native side refuses them; the panel says why.
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text'));
  assert.equal(await callout(page).innerText(), 'this pair code needs its qr image. scan the qr shown on the existing device.');
  const st = await mock(page);
  assert.deepEqual(st.codesReceived, [JSON.stringify({ relay: RELAY, uid: UID, tok: TOK })]);
  for (const [text, shown] of [
    ['pair upload failed: 409 pair_token_consumed', 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.'],
    ['pair upload failed: 410 expired', 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.'],
    ['qr payload not JSON: unexpected end', 'qr payload not JSON: unexpected end'],
  ]) {
    await setFail(page, 'pair_new_join', text);
    await button(page, 'join').click();
    await page.waitForFunction((t) => document.querySelector('.sync-panel .callout-text')?.textContent === t, shown);
  }
  await axe(page, 'join error', failures);
  await button(page, 'cancel').click();
  assert.equal(await callout(page).count(), 0);
  await button(page, 'generate').waitFor();
  assert.deepEqual(failures, []);
});

test('joining by the words the existing side shows: they rebuild its code, a mistyped group is refused, the join succeeds', async () => {
  // The existing device: its words hold the token and the secret; both copies leave the clipboard.
  const a = await openApp({ seed: configuredSeed({ knobs: { peerJoinsAtFetch: 0 } }) });
  await openSync(a);
  await panel(a).getByRole('tab', { name: 'devices' }).click();
  await button(a, 'start').click();
  const wordsBox = panel(a).locator('.words-box');
  await wordsBox.waitFor();
  const words = await wordsBox.innerText();
  assert.match(words, /^[0-9a-f]{8}( [0-9a-f]{4}){3} [0-9a-f]{12}( [0-9a-f]{8}){8}$/);
  await wordsBox.click();
  await panel(a).locator('.toast', { hasText: 'pairing words copied. they leave the clipboard in a minute.' }).waitFor();
  assert.equal(await a.evaluate(() => navigator.clipboard.readText()), words);
  await button(a, 'copy pairing info').click();
  await panel(a).locator('.toast', { hasText: 'pairing info copied. it leaves the clipboard in a minute.' }).waitFor();
  const info = await a.evaluate(() => navigator.clipboard.readText());
  const [given] = (await mock(a)).codesGiven;
  assert.ok(!a.logs.some((l) => l.includes(words) || l.includes(JSON.parse(given).sec)), 'neither the words nor the secret are logged');

  // The joining device, typing by hand: a short group is refused before any command runs.
  const b = await openApp();
  await openSync(b);
  await button(b, 'pair').click();
  await panel(b).getByRole('textbox', { name: 'relay url' }).fill(RELAY);
  await panel(b).getByRole('textbox', { name: 'user id (shown on the other device)' }).fill(UID);
  const typed = panel(b).getByRole('textbox', { name: 'pairing words' });
  await typed.fill(words.replace(/ \S+$/, (g) => g.slice(0, -1)));
  await button(b, 'join').click();
  assert.equal(await callout(b).innerText(), 'group 13 of the pairing words has 7 characters; it should have 8.');
  assert.deepEqual((await mock(b)).codesReceived, []);
  // Pasted info, with the words in capitals and hyphens, joins with the very code the QR carries.
  await b.locator('#sync-paste').fill(info.replace(words, words.toUpperCase().replaceAll(' ', ' - ')));
  await button(b, 'join').click();
  const digits = panel(b).locator('.sas');
  await digits.waitFor();
  assert.match((await digits.innerText()).replace(/\s/g, ''), /^\d{6}$/);
  assert.deepEqual((await mock(b)).codesReceived, [given]);
  await button(b, 'codes match').click();
  await panel(b).locator('[data-pairing="new_done"]').waitFor();
  const failures = [];
  await axe(b, 'joined by words', failures);
  assert.deepEqual(failures, []);
  assert.deepEqual([...a.errors, ...b.errors], []);
  await button(a, 'cancel').click();
});

// ---- The camera: a fake capture device that shows a QR code made here ----

const QR_TEXT = JSON.stringify({ relay: RELAY, uid: UID, tok: TOK, sec: SEC });

async function cameraContext() {
  const browser = await cameraBrowser(QR_TEXT);
  return browser.newContext({ viewport: { width: 1300, height: 900 }, permissions: ['camera'] });
}

after(closeCameraBrowsers);

test('joining by QR from the camera: the code travels unchanged and unseen, the six digits read as one group, a failed finish can be retried', async () => {
  const context = await cameraContext();
  const page = await openApp({ context, seed: `(call) => call('__sync_mock', { peerConfirms: false })` });
  await openSync(page);
  await button(page, 'pair').click();
  await panel(page).getByRole('radio', { name: 'scan qr' }).click();
  assert.equal(
    await panel(page).locator('.rationale').innerText(),
    'the camera reads a qr code from your other device only. nothing is stored or sent. your device will ask permission next.',
  );
  await button(page, 'start camera').click();
  const digits = panel(page).locator('.sas');
  await digits.waitFor({ timeout: 60000 });
  const sas = (await digits.innerText()).replace(/\s/g, '');
  assert.match(sas, /^\d{6}$/);
  assert.equal(await digits.getAttribute('role'), 'img');
  assert.equal(await digits.getAttribute('aria-label'), 'comparison code ' + sas.split('').join(' '));
  const failures = [];
  await axe(page, 'new side comparison', failures);

  // The other device has not deposited the keys: the finish fails with its text and the form returns.
  await button(page, 'codes match').click();
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text')?.textContent?.includes('did not finish'));
  assert.equal(await callout(page).innerText(), 'the other device did not finish. start over with a fresh code.');
  await mock(page, { peerConfirms: true });
  // Back at the form in scan mode: reading the same code again starts a new join.
  await button(page, 'start camera').click();
  await digits.waitFor({ timeout: 60000 });
  await button(page, 'codes match').click();
  await panel(page).locator('[data-pairing="new_done"]').waitFor();
  assert.equal(await panel(page).locator('[data-pairing="new_done"] .note').innerText(), 'paired. this device now syncs with the others.');
  await axe(page, 'new side done', failures);
  await button(page, 'close').click();
  await button(page, 'pause').or(button(page, 'resume')).waitFor();

  const st = await mock(page);
  assert.ok(st.codesReceived.length >= 3);
  assert.ok(st.codesReceived.every((c) => c === QR_TEXT), 'every command got the scanned code as it was');
  assert.equal(st.status.user_id, UID);
  const seen = await page.evaluate(() => document.documentElement.outerHTML);
  assert.ok(!seen.includes(SEC), 'the secret is not in the page');
  assert.ok(!page.logs.some((l) => l.includes(SEC)), 'the secret is not logged');
  assert.deepEqual(failures, []);
  await context.close();
});

test('a camera that cannot open shows why, reports it and goes back to typing', async () => {
  const page = await openApp();
  await openSync(page);
  await button(page, 'pair').click();
  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  });
  await panel(page).getByRole('radio', { name: 'scan qr' }).click();
  await button(page, 'start camera').click();
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text')?.textContent?.startsWith('scanner: '));
  assert.match(await callout(page).innerText(), /^scanner: NotAllowedError/);
  await panel(page).locator('#sync-paste').waitFor();
});

test('existing side: list, add a device through the comparison, revoke it; the wait stops on a final text', async () => {
  const now = Date.now();
  const devices = [
    { id: 'dev-this-000000000001', label: 'laptop', created_at: now - 30 * DAY, revoked_at: null, device_kex_pub: null, device_sign_pub: 'x', last_seen_ms: now },
    { id: 'dev-old', label: 'tablet', created_at: now - 40 * DAY, revoked_at: null, device_kex_pub: null, device_sign_pub: 'x', last_seen_ms: now - 15 * DAY - 1000 },
    { id: 'dev-gone', label: 'gone phone', created_at: now - 40 * DAY, revoked_at: now - DAY, device_kex_pub: null, device_sign_pub: 'x', last_seen_ms: null },
  ];
  const page = await openApp({ seed: configuredSeed({ devices, knobs: { peerJoinsAtFetch: 3 } }) });
  await openSync(page);
  await panel(page).getByRole('tab', { name: 'devices' }).click();
  const rows = panel(page).locator('.device-row');
  await rows.first().waitFor();
  assert.deepEqual(await rows.locator('.row-title').allInnerTexts(), ['laptop', 'tablet']);
  assert.equal(await rows.nth(0).getByRole('button', { name: 'revoke' }).count(), 0);
  assert.equal(await rows.nth(0).locator('.tag-chip, [class*="chip"]').first().innerText(), 'this device');
  assert.equal(await rows.nth(1).locator('.seen.stale').innerText(), 'seen 15 days ago');
  const failures = [];
  await axe(page, 'devices', failures);

  // A text no retry can fix ends the wait at once and stays on screen.
  await setFail(page, 'pair_existing_fetch_sas', 'device not enrolled');
  await button(page, 'start').click();
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text')?.textContent === 'device not enrolled');
  assert.equal(await button(page, 'start').isEnabled(), true);
  // A wait that never sees the other device gives up after its calls with the timed-out text.
  await setFail(page, 'pair_existing_fetch_sas', 'pair_ephemeral timed out: relay error 404 pair_not_ready');
  await button(page, 'start').click();
  await page.waitForFunction(() => document.querySelector('.sync-panel .callout-text')?.textContent?.startsWith('timed out waiting'), null, { timeout: 20000 });
  await button(page, 'cancel').click();
  await setFail(page, 'pair_existing_fetch_sas', null);

  await button(page, 'start').click();
  const box = panel(page).locator('[data-pairing="existing_qr"], [data-pairing="existing_sas"]');
  await box.first().waitFor();
  await panel(page).locator('.sas').waitFor();
  await axe(page, 'existing comparison', failures);
  await button(page, 'codes match').click();
  await page.waitForFunction(() => document.querySelectorAll('.sync-panel .device-row').length === 3);
  assert.deepEqual(await rows.locator('.row-title').allInnerTexts(), ['laptop', 'tablet', 'another device']);

  await rows.nth(1).getByRole('button', { name: 'revoke' }).click();
  const dialog = page.getByRole('dialog', { name: 'revoke "tablet"' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('.modal-title').innerText(), 'revoke "tablet"');
  await axe(page, 'revoke dialog', failures);
  await dialog.getByRole('button', { name: 'revoke', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.sync-panel .device-row').length === 2);
  assert.deepEqual(await rows.locator('.row-title').allInnerTexts(), ['laptop', 'another device']);
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('existing side shows the QR, the words and the pairing info', async () => {
  const page = await openApp({ seed: configuredSeed({ knobs: { peerJoinsAtFetch: 0 } }) });
  await openSync(page);
  await panel(page).getByRole('tab', { name: 'devices' }).click();
  await button(page, 'start').click();
  const qr = panel(page).locator('img.qr');
  await qr.waitFor();
  assert.equal(await qr.getAttribute('alt'), 'pairing qr code');
  assert.match(await qr.getAttribute('src'), /^data:image\/png;base64,/);
  const words = await panel(page).locator('.words-box').innerText();
  assert.match(words, /^[0-9a-f]{8}( [0-9a-f]{4}){3} [0-9a-f]{12}( [0-9a-f]{8}){8}$/);
  await button(page, 'copy pairing info').click();
  const info = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(info, `relay: ${RELAY}\nuser id: ${UID}\nphrase: ${words}`);
  const failures = [];
  await axe(page, 'existing code', failures);
  await shot(page, 'sync-existing-code');
  assert.deepEqual(failures, []);
  await button(page, 'cancel').click();
});

test('a revoked device sees only the note and "pair again", which opens the join form', async () => {
  const page = await openApp({ seed: configuredSeed({ status: { revoked: true } }) });
  await openSync(page);
  assert.equal(
    await panel(page).locator('.revoked-note').innerText(),
    'this device was revoked from the account. its local pages are untouched — syncing has stopped.',
  );
  const failures = [];
  await axe(page, 'revoked', failures);
  await button(page, 'pair again').click();
  await panel(page).locator('[data-pairing="new_input"]').waitFor();
  assert.equal((await mock(page)).status.configured, false);
  assert.deepEqual(failures, []);
});

test('the open panel follows the sync events: "last sync" moves on after a pass, and parked changes show with a retry', async () => {
  const page = await openApp({ seed: configuredSeed() });
  await openSync(page);
  const lastSync = panel(page).locator('.sync-row', { hasText: 'last sync' }).locator('.value');
  assert.equal(await lastSync.innerText(), 'never');
  // The worker's pass succeeds and says so while the panel stays open.
  await mock(page, { status: { last_sync_at_ms: Date.now() }, emit: 'sync-status-changed' });
  await lastSync.filter({ hasText: 'just now' }).waitFor();
  // A later pass parks two changes it cannot seal.
  await mock(page, { status: { parked_count: 2, parked_reason: 'no content key for epoch 3 on emit' }, emit: 'sync-pulled' });
  const parked = panel(page).locator('.parked');
  await parked.waitFor();
  assert.equal(await parked.locator('.row-desc').innerText(), '2 changes are not uploaded: no content key for epoch 3 on emit');
  const failures = [];
  await axe(page, 'parked', failures);
  // "retry" hands them back to the upload: the force re-upload lifts the marks.
  await parked.getByRole('button', { name: 'retry', exact: true }).click();
  await parked.waitFor({ state: 'detached' });
  assert.equal((await mock(page)).status.parked_count, 0);
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

// ---- The header's pill ----

const pill = (page) => page.locator('.sync-pill');

test('the sync pill: its word and tooltip for each state, the error list, and the bound on "syncing"', async () => {
  const now = Date.now();
  const cases = [
    ['synced', { last_sync_at_ms: now - 10_000 }, 'last synced just now'],
    ['paused', { enabled: false }, 'sync paused — tap to resume'],
    ['full', { last_error: 'relay returned 413 Payload Too Large' }, 'storage full — delete data or upgrade your relay'],
    ['offline', { last_sync_at_ms: now - 6 * 60_000 - 5000 }, 'last synced 6m ago'],
    ['revoked', { revoked: true }, 'this device was revoked — tap to pair again'],
  ];
  for (const [word, status, title] of cases) {
    const page = await openApp({ seed: configuredSeed({ status }) });
    await pill(page).waitFor();
    assert.equal(await pill(page).locator('.word').innerText(), word);
    assert.equal(await pill(page).getAttribute('title'), title, word);
    if (word === 'offline') {
      await mock(page, { errors: [{ kind: 'push', at_ms: Date.now() - 3 * 60_000, message: 'relay returned 502 Bad Gateway' }] });
      await pill(page).click();
      const list = page.getByRole('dialog', { name: 'recent sync errors' });
      await list.locator('.entry').waitFor();
      assert.equal(await list.locator('.kind.kind-push').innerText(), 'push');
      assert.equal(await list.locator('.age').innerText(), '3m ago');
      const r = await new AxeBuilder({ page }).include('.popover').include('.sync-pill').analyze();
      assert.deepEqual(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => v.id), []);
      await page.getByRole('button', { name: 'close error history' }).click();
      assert.equal(await list.count(), 0);
    }
    if (word === 'synced') {
      await pill(page).click();
      await page.locator('.sync-panel').waitFor();
    }
    await page.close();
  }

  const none = await openApp();
  await none.waitForTimeout(300);
  assert.equal(await pill(none).count(), 0, 'nothing drawn before sync is set up');
  await none.close();

});

test('the sync pill leaves "syncing" for "waiting" when no first sync comes, and "status unavailable" reads as offline', async () => {
  const ctx = await (await browser).newContext({ viewport: { width: 1300, height: 900 } });
  await ctx.clock.install();
  const page = await openApp({ context: ctx, seed: configuredSeed() });
  await pill(page).waitFor();
  assert.equal(await pill(page).locator('.word').innerText(), 'syncing');
  await page.clock.runFor(150_000);
  await page.waitForFunction(() => document.querySelector('.sync-pill .word')?.textContent === 'waiting');
  await setFail(page, 'sync_status', 'poisoned lock: another task failed inside');
  await page.clock.runFor(31_000);
  await page.waitForFunction(() => document.querySelector('.sync-pill .word')?.textContent === 'offline');
  assert.equal(await pill(page).getAttribute('title'), 'sync error: status unavailable');
  await ctx.close();
});
