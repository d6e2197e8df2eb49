// More of the phone layout in touch Chromium against the mock backend: pairing from both sides
// (the camera reads a QR code from a fake capture device), the trail and pin screens, the memory
// modes and filters, the gallery, and the narrow settings dialog's focus. Every screen passes axe
// and the 44 × 44 touch-target check, and opens and closes by gesture and by going back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cameraBrowser, closeCameraBrowsers } from './camera.mjs';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { SIZES, touch, checkScreen, drag, openShellIn, tab, topScreen, until } from './phoneHarness.mjs';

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

test('the phone sync screen shows parked changes with a retry that hands them back to the upload', async () => {
  const viewport = SIZES[0];
  const parkedSeed = `(call) => call('__sync_mock', ${JSON.stringify({
    status: { configured: true, enabled: true, relay_url: RELAY, user_id: UID, device_id: 'dev-this-000000000001', parked_count: 1, parked_reason: 'no content key for epoch 2 on emit' },
  })})`;
  const page = await openShell(viewport, { seed: parkedSeed });
  await openSyncScreen(page);
  const note = topScreen(page).getByText('1 change is not uploaded: no content key for epoch 2 on emit');
  await note.waitFor();
  await checkScreen(page, 'sync: parked changes');
  await topScreen(page).getByRole('button', { name: 'retry' }).click();
  await note.waitFor({ state: 'detached' });
  assert.equal((await mock(page)).status.parked_count, 0);
  assert.deepEqual(page.errors, []);
});

// ---- The camera: a fake capture device that shows a QR code ----

async function cameraPage(viewport) {
  const browser = await cameraBrowser(QR_TEXT);
  const context = await browser.newContext({ ...touch(viewport).contextOptions, viewport, permissions: ['camera'] });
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

after(closeCameraBrowsers);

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

// ---- Memory modes, the pin screen and the trail screen ----

const trailsSeed = (call) => {
  const t = call('get_or_create_today');
  const book = call('create_lineage', { name: 'book', mode: 'discrete', parentId: null });
  call('create_lineage', { name: 'chapter', mode: 'discrete', parentId: book.id });
  call('create_lineage', { name: 'garden', mode: 'discrete', parentId: null });
  call('set_focus_lineage', { pageId: t.page.id, lineageId: book.id });
  call('save_page_content', {
    pageId: t.page.id,
    contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'a morning on the book' }] }] }),
    yjsState: null,
  });
  call('create_pin', { lineageId: book.id, sourcePageId: t.page.id, objectType: 'note', content: 'the opening line', title: 'the opening line' });
};

const pinsOf = async (page, name) =>
  page.evaluate(async (n) => {
    const t = (await window.__mockCall('get_lineages')).find((x) => x.name === n);
    return window.__mockCall('get_pins', { lineageId: t.id });
  }, name);

for (const viewport of SIZES) {
  const at = `${viewport.width}×${viewport.height}`;

  test(`${at}: memory's trail map, pins and filters; a pin edited and saved on leaving, a failed save put back`, async () => {
    const page = await openShell(viewport, { seed: trailsSeed });
    await page.locator('.phone-page').waitFor();
    await tab(page, 'memory').click();
    const memory = page.locator('.phone-memory');
    await memory.locator('.trail', { hasText: 'book · 1 pin' }).waitFor();
    assert.equal(await memory.getAttribute('data-mode'), 'trailmap');
    await checkScreen(page, `${at} memory: trail map`);

    await memory.getByRole('radio', { name: 'pins' }).click();
    await memory.locator('.day', { hasText: 'book' }).waitFor();
    await checkScreen(page, `${at} memory: pins`);
    await memory.getByRole('button', { name: 'the opening line' }).click();
    const title = topScreen(page).getByRole('textbox', { name: 'pin title' });
    await title.waitFor();
    assert.equal(await topScreen(page).getByRole('textbox', { name: 'pin text' }).inputValue(), 'the opening line');
    await checkScreen(page, `${at} pin screen`);
    await title.fill('the first line');
    await page.goBack();
    await topScreen(page).waitFor({ state: 'detached' });
    await until(page, async () => {
      const t = (await window.__mockCall('get_lineages')).find((x) => x.name === 'book');
      return (await window.__mockCall('get_pins', { lineageId: t.id }))[0].title === 'the first line';
    });

    // The next write fails: the toast says so and the pin keeps what it held.
    await page.evaluate(() => (window.__mockFail.update_pin_content = 'database is locked'));
    await memory.getByRole('button', { name: 'the first line' }).click();
    await title.fill('never saved');
    await topScreen(page).getByRole('button', { name: 'back' }).click();
    await page.locator('.toast', { hasText: 'that edit did not save. the pin still holds what it held before.' }).waitFor();
    assert.equal((await pinsOf(page, 'book'))[0].title, 'the first line');
    await page.evaluate(() => delete window.__mockFail.update_pin_content);

    // Filters: the sort counts, shows as a pill, and "show everything" clears it.
    await memory.getByRole('radio', { name: 'pages' }).click();
    await memory.getByRole('button', { name: 'filters', exact: true }).click();
    await page.locator('[data-sheet="memory-filters"]').waitFor();
    await checkScreen(page, `${at} filters sheet`);
    await page.locator('.phone-sheet').getByRole('button', { name: 'edited' }).click();
    await page.goBack();
    await page.locator('.phone-sheet').waitFor({ state: 'detached' });
    await memory.getByRole('button', { name: 'filters · 1' }).waitFor();
    await memory.locator('.day', { hasText: 'recently edited' }).waitFor();
    await memory.getByRole('button', { name: 'show everything' }).click();
    await memory.getByRole('button', { name: 'filters', exact: true }).waitFor();
    assert.deepEqual(page.errors, []);
  });
}

test('the trail screen from the trail scope: find, scope, rename, move under, delete', async () => {
  const page = await openShell(SIZES[0], { seed: trailsSeed });
  await page.locator('.phone-page').waitFor();
  await tab(page, 'memory').click();
  const memory = page.locator('.phone-memory');
  await memory.getByRole('button', { name: 'trail scope: all trails' }).click();
  const sheet = page.locator('[data-sheet="trail-scope"]');
  await sheet.waitFor();
  await checkScreen(page, 'trail scope sheet');
  await sheet.getByRole('textbox', { name: 'find a trail' }).fill('nothing like it');
  await sheet.getByText('no trail is named like that.').waitFor();
  await sheet.getByRole('textbox', { name: 'find a trail' }).fill('BOO');
  await sheet.getByRole('button', { name: 'book' }).click();
  await sheet.waitFor({ state: 'detached' });
  await memory.getByRole('button', { name: 'trail scope: book' }).click();
  await sheet.getByRole('button', { name: /^manage “book”/ }).click();

  const screen = topScreen(page).locator('.phone-trail');
  const name = screen.getByRole('textbox', { name: 'trail name' });
  await name.waitFor();
  await checkScreen(page, 'trail screen');
  // A name another trail holds is refused with its text; an empty one too.
  await name.fill('garden');
  await name.press('Enter');
  await screen.locator('[role="alert"]').waitFor();
  assert.match(await screen.locator('[role="alert"]').innerText(), /already exists/);
  await name.fill('the book');
  await name.press('Enter');
  await until(page, async () => (await window.__mockCall('get_lineages')).some((t) => t.name === 'the book'));

  // Move under: neither the trail itself nor its child is offered.
  await screen.getByRole('button', { name: /^move under/ }).click();
  const move = page.locator('[data-sheet="trail-move"]');
  await move.waitFor();
  await checkScreen(page, 'trail move sheet');
  const offered = await move.locator('.row .label').allInnerTexts();
  assert.deepEqual(offered.map((t) => t.trim()), ['top level', 'garden']);
  await move.getByRole('button', { name: 'garden' }).click();
  await move.waitFor({ state: 'detached' });
  const moved = await page.evaluate(async () => {
    const all = await window.__mockCall('get_lineages');
    return all.find((t) => t.name === 'the book').parent_id === all.find((t) => t.name === 'garden').id;
  });
  assert.ok(moved, 'the trail sits under garden');

  await screen.getByRole('button', { name: 'delete trail' }).click();
  const del = page.locator('[data-sheet="trail-delete"]');
  await del.waitFor();
  await checkScreen(page, 'trail delete sheet');
  await del.getByRole('button', { name: 'delete “the book”' }).click();
  await topScreen(page).waitFor({ state: 'detached' });
  const names = await page.evaluate(async () => (await window.__mockCall('get_lineages')).map((t) => t.name));
  assert.ok(!names.includes('the book'));
  assert.deepEqual(page.errors, []);
});

// ---- The desktop settings dialog in a narrow window ----

test('narrow settings: leaving a section by its back button or by history puts the focus on the row just left', async () => {
  const page = await openPage(browser, {
    viewport: { width: 390, height: 760 },
    init: [[() => (window.__mockSeed = (call) => call('mark_onboarding_complete'))]],
  });
  await page.goto(BASE_URL);
  await page.locator('.page-view').waitFor();
  // The empty what-matters line takes the focus at start, which hides the action bar.
  await page.evaluate(() => document.activeElement?.blur());
  await page.getByRole('button', { name: 'open settings', exact: true }).click();
  const list = page.locator('nav[aria-label="settings sections"]');
  await list.waitFor();
  const rows = await list.locator('[data-section-row]').evaluateAll((els) => els.map((e) => e.getAttribute('data-section-row')));
  const leave = [
    ['back button', () => page.locator('.modal button[aria-label="back"]').click()],
    ['history', () => page.goBack()],
  ];
  for (const [i, id] of rows.slice(0, 4).entries()) {
    await list.locator(`[data-section-row="${id}"] button`).click();
    await page.locator('.modal .section-pane').waitFor();
    const [how, go] = leave[i % leave.length];
    await go();
    await list.waitFor();
    await page.waitForFunction((rid) => !!document.activeElement?.closest(`[data-section-row="${rid}"]`), id, { timeout: 5000 }).catch(async () => {
      const at = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120));
      throw new Error(`after leaving ${id} by ${how} the focus is on ${at}`);
    });
  }
  assert.deepEqual(page.errors, []);
});
