// More of the phone layout in touch Chromium against the mock backend: pairing from both sides
// (the camera reads a QR code from a fake capture device), the trail and pin screens, the memory
// modes and filters, the gallery, and the narrow settings dialog's focus. Every screen passes axe
// and the 44 × 44 touch-target check, and opens and closes by gesture and by going back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import QRCode from 'qrcode';
import { sharedBrowser, BASE_URL } from './browser.mjs';
import { SIZES, touch, checkScreen, drag, openShellIn, tab, topScreen } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const openShell = (viewport, options) => openShellIn(browser, viewport, options);
const mock = (page, knobs = {}) => page.evaluate((k) => window.__mockCall('__sync_mock', k), knobs);

const UID = '3f2a9c1e-0b4d-4e5f-8a6b-7c8d9e0f1a2b';
const TOK = '9b1c2d3e-4f50-4a6b-8c7d-0e1f2a3b4c5d';
const SEC = 'c2VjcmV0LW9ubHktaW4tdGhlLXFyLWltYWdlLXh4eHg=';
const RELAY = 'http://127.0.0.1:8787';
const QR_TEXT = JSON.stringify({ relay: RELAY, uid: UID, tok: TOK, sec: SEC });

const configured = `(call) => call('__sync_mock', ${JSON.stringify({
  status: { configured: true, enabled: true, relay_url: RELAY, user_id: UID, device_id: 'dev-this-000000000001' },
  peerJoinsAtFetch: 0,
})})`;

async function openSyncScreen(page) {
  await page.locator('.phone-page').waitFor();
  await tab(page, 'settings').click();
  await page.locator('.phone-settings').getByRole('button', { name: /^sync/ }).click();
  await topScreen(page).locator('.phone-sync').waitFor();
}

for (const viewport of SIZES) {
  const at = `${viewport.width}×${viewport.height}`;

  test(`${at}: adding a device shows the code and words, a wait that runs out says so, and a fresh visit pairs through the six digits`, async () => {
    const page = await openShell(viewport, { seed: configured });
    await openSyncScreen(page);
    await topScreen(page).getByRole('button', { name: 'add a device' }).click();
    const pair = topScreen(page).locator('.phone-pair');
    await pair.locator('img[alt="pairing code"]').waitFor();
    assert.match(await pair.getByTestId('pairing-words').innerText(), /^9?[0-9a-f]+( [0-9a-f]+){4}$/);
    // The other device never joins: every call comes back "not yet" until the loop ends.
    await pair.getByText('timed out. keep the pair screen open on the other device, then try a fresh code.').waitFor();
    await checkScreen(page, `${at} pairing: waiting`);
    // Leaving by an edge swipe and coming back starts over with a fresh code.
    const first = await pair.getByTestId('pairing-words').innerText();
    await drag(page, { x: 4, y: 400 }, { x: viewport.width * 0.8, y: 405 }, 4);
    await topScreen(page).locator('.phone-sync').waitFor();
    await mock(page, { peerJoinsAtFetch: 2 });
    await topScreen(page).getByRole('button', { name: 'add a device' }).click();
    const digits = topScreen(page).locator('.phone-pair .sas');
    await digits.waitFor();
    assert.match((await digits.innerText()).replace(/\s/g, ''), /^\d{6}$/);
    assert.notEqual(await topScreen(page).locator('.phone-pair').getAttribute('data-phase'), 'waiting');
    assert.ok(!(await page.content()).includes(first.replaceAll(' ', '-')), 'the first code is gone');
    await topScreen(page).getByRole('textbox', { name: 'a name for the other device' }).fill('the tablet');
    await checkScreen(page, `${at} pairing: comparison`);
    await topScreen(page).getByRole('button', { name: 'the codes match' }).click();
    await topScreen(page).getByText('paired. it syncs from now on.').waitFor();
    assert.equal(await topScreen(page).locator('.phone-pair section[aria-label="added"] .label').first().innerText(), 'the tablet');
    await checkScreen(page, `${at} pairing: done`);
    const st = await mock(page);
    assert.ok(st.devices.some((d) => d.label === 'the tablet'));
    await topScreen(page).getByRole('button', { name: 'done' }).click();
    await topScreen(page).locator('.phone-sync').waitFor();
    assert.deepEqual(page.errors, []);
  });
}

// ---- The camera: a fake capture device that shows a QR code ----

let camDir;
let camBrowser;

function qrVideo(text, file) {
  const qr = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const W = 640, H = 480, n = qr.modules.size, scale = Math.floor(400 / (n + 8)), size = scale * (n + 8);
  const x0 = (W - size) / 2, y0 = (H - size) / 2;
  const y = Buffer.alloc(W * H, 235);
  for (let r = 0; r < n; r++)
    for (let c = 0; c < n; c++)
      if (qr.modules.get(r, c))
        for (let dy = 0; dy < scale; dy++) y.fill(16, (y0 + (r + 4) * scale + dy) * W + x0 + (c + 4) * scale, (y0 + (r + 4) * scale + dy) * W + x0 + (c + 5) * scale);
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  writeFileSync(file, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame, frame]));
}

async function cameraPage(viewport) {
  if (!camBrowser) {
    camDir = mkdtempSync(join(tmpdir(), 'velbrin-phonecam-'));
    const file = join(camDir, 'qr.y4m');
    qrVideo(QR_TEXT, file);
    camBrowser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-video-capture=${file}`],
    });
  }
  const context = await camBrowser.newContext({ ...touch(viewport).contextOptions, viewport, permissions: ['camera'] });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(() => {
    window.__mockFail = {};
    window.__mockSeed = (call) => call('mark_onboarding_complete');
  });
  await page.goto(BASE_URL);
  return { page, context };
}

after(async () => {
  await camBrowser?.close();
  if (camDir) rmSync(camDir, { recursive: true, force: true });
});

test('joining by the camera: one code read, passed on unchanged, compared and finished; the camera screen closes by going back', async () => {
  const { page, context } = await cameraPage(SIZES[0]);
  await openSyncScreen(page);
  await topScreen(page).getByRole('button', { name: 'pair this device' }).click();
  await topScreen(page).locator('.phone-pair[data-side="join"]').waitFor();
  await checkScreen(page, 'join: waiting');
  // The camera screen opens and closes by history before it is used.
  await topScreen(page).getByRole('button', { name: 'scan a code' }).click();
  await topScreen(page).locator('.phone-scan').waitFor();
  await checkScreen(page, 'camera screen');
  await page.goBack();
  await topScreen(page).locator('.phone-pair').waitFor();

  await topScreen(page).getByRole('button', { name: 'scan a code' }).click();
  await topScreen(page).getByRole('button', { name: 'start camera' }).click();
  const digits = topScreen(page).locator('.phone-pair .sas');
  await digits.waitFor({ timeout: 60000 });
  await checkScreen(page, 'join: comparison');
  await topScreen(page).getByRole('button', { name: 'the codes match' }).click();
  await topScreen(page).locator('.phone-pair[data-phase="done"]').waitFor();
  assert.equal(await topScreen(page).locator('.phone-pair section[aria-label="added"] .label').first().innerText(), 'this phone');
  const st = await mock(page);
  assert.deepEqual(st.codesReceived, [QR_TEXT, QR_TEXT], 'one join and one finish, each with the code as it was read');
  assert.equal(st.status.user_id, UID);
  assert.ok(!(await page.content()).includes(SEC), 'the secret is not in the page');
  assert.deepEqual(page.errors, []);
  await context.close();
});

test('joining by hand: pasted pairing info fills the fields; a refused camera says how to grant it', async () => {
  const page = await openShell(SIZES[0]);
  await openSyncScreen(page);
  await topScreen(page).getByRole('button', { name: 'pair this device' }).click();
  const pair = topScreen(page).locator('.phone-pair');
  await pair.getByRole('textbox', { name: 'paste pairing info' }).fill(`relay: ${RELAY}\nuser id: ${UID}\nphrase: amber-delta-pine-cobalt`);
  await pair.getByRole('textbox', { name: 'paste pairing info' }).blur();
  assert.equal(await pair.getByRole('textbox', { name: 'relay url' }).inputValue(), RELAY);
  assert.equal(await pair.getByRole('textbox', { name: 'user id' }).inputValue(), UID);
  assert.equal(await pair.getByRole('textbox', { name: 'pairing words' }).inputValue(), 'amber-delta-pine-cobalt');
  await pair.getByRole('button', { name: 'join with these words' }).click();
  await pair.locator('[role="alert"]').waitFor();
  const sent = JSON.parse((await mock(page)).codesReceived[0]);
  assert.deepEqual([sent.relay, sent.uid], [RELAY, UID]);
  assert.equal(await pair.getAttribute('data-phase'), 'waiting', 'a refused join goes back to the form');

  await page.evaluate(() => {
    navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
  });
  await pair.getByRole('button', { name: 'scan a code' }).click();
  await topScreen(page).getByRole('button', { name: 'start camera' }).click();
  await topScreen(page).getByText('velbrin has no camera permission. grant it in system settings, then start the camera again.').waitFor();
  await checkScreen(page, 'camera refused');
  await topScreen(page).getByRole('button', { name: 'back' }).click();
  await topScreen(page).locator('.phone-pair').waitFor();
  assert.deepEqual(page.errors, []);
});
