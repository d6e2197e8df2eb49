// The screenshot gallery of the phone building blocks: opened through the screenshot hook, every
// block drawn with its sample content, the sheet only when the hook asks for it with true, no
// command called, its own chunks (with the shared Note and roots) loaded only when it is shown,
// axe and touch targets.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL, shot } from './browser.mjs';
import { touch, checkScreen } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

function hook(vr) {
  window.__VR__ = vr;
  window.__vrCalls = [];
  window.__VR_INVOKE__ = async (cmd, args) => {
    window.__vrCalls.push(cmd === 'get_setting' ? `${cmd}:${args.key}` : cmd);
    return null;
  };
}

/** The lazily loaded chunks the page asked for, by name ("Gallery", "Note", ...). */
function chunksOf(page) {
  const names = new Set();
  page.on('request', (r) => {
    const m = /\/assets\/([A-Za-z]+)-[\w-]+\.(js|css)$/.exec(new URL(r.url()).pathname);
    if (m) names.add(`${m[1]}.${m[2]}`);
  });
  return names;
}

const cases = [
  { label: '390×844, dark, sheet asked for', viewport: { width: 390, height: 844 }, theme: 'dark', sheetOpen: true, sheet: true },
  { label: '768×1024, cream, sheetOpen "true"', viewport: { width: 768, height: 1024 }, theme: 'cream', sheetOpen: 'true', sheet: false },
];

for (const c of cases) {
  test(`gallery at ${c.label}`, async () => {
    const page = await openPage(browser, { ...touch(c.viewport), ownContext: true, init: [[hook, { space: 'shell-gallery', theme: c.theme, sheetOpen: c.sheetOpen }]] });
    const chunks = chunksOf(page);
    await page.goto(BASE_URL);
    await page.waitForFunction(() => window.__VR_READY__ === true);
    // Ready means drawn: the gallery is there the moment the hook reports ready.
    const g = page.locator('.shell-gallery');
    assert.equal(await g.count(), 1);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.tone), c.theme);

    const bars = g.locator('.nav-bar');
    assert.equal(await bars.count(), 2);
    assert.deepEqual(await bars.locator('.subtitle').allInnerTexts(), ['412 pages · 38 pins'], 'the collapsed bar hides its subtitle');
    assert.equal(await bars.nth(0).locator('button.action').count(), 2);
    assert.equal(await bars.nth(1).getByRole('button', { name: 'back' }).count(), 1);

    const tabs = g.locator('nav[aria-label="sections"] button');
    assert.deepEqual(await tabs.allInnerTexts(), ['page', 'memory', 'settings']);
    assert.equal(await tabs.nth(0).getAttribute('aria-current'), 'page');

    const strip = (name) => g.getByRole('toolbar', { name });
    assert.deepEqual(await strip('block strip').getByRole('button').allInnerTexts(), ['insert', 'turn into', 'bold', 'italic', 'pin', 'undo']);
    const sel = strip('selection strip');
    assert.deepEqual(await sel.getByRole('button').allInnerTexts(), ['bold', 'italic', 'strike', 'code', 'pin selection', 'copy'], 'link is unavailable');
    assert.equal(await sel.getByRole('button', { name: 'bold' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await sel.getByRole('button', { name: 'italic' }).getAttribute('aria-pressed'), 'false');
    const primaries = g.locator('.primary-strip button.primary');
    assert.deepEqual(await primaries.allInnerTexts(), ['unlock', 'next']);
    assert.deepEqual(await primaries.evaluateAll((els) => els.map((e) => e.disabled)), [false, true]);

    const rows = g.locator('.group .row');
    assert.deepEqual(
      await rows.evaluateAll((els) => els.map((e) => [...e.classList].find((k) => ['push', 'action', 'choice', 'destructive', 'toggle', 'value'].includes(k)))),
      ['push', 'action', 'choice', 'destructive', 'toggle', 'value'],
    );
    assert.equal(await g.locator('.row.push .chevron').count(), 1);
    assert.equal(await g.locator('.row.toggle [role="switch"]').isChecked(), true);

    const fields = g.locator('.field');
    assert.equal(await fields.count(), 4);
    assert.deepEqual(await fields.locator('input, textarea').evaluateAll((els) => els.map((e) => `${e.tagName.toLowerCase()}:${e.type}:${e.value !== ''}`)), [
      'input:text:false',
      'input:text:true',
      'textarea:textarea:true',
      'input:password:true',
    ]);
    assert.equal(await fields.locator('.clear').count(), 3, 'a clear button only on fields that hold text');

    assert.deepEqual(await g.getByRole('radiogroup').getByRole('radio').allInnerTexts(), ['pages', 'trails', 'pins']);
    assert.deepEqual(await g.locator('.chip').evaluateAll((els) => els.map((e) => [...e.classList].find((k) => k.startsWith('tone-')))), ['tone-ink', 'tone-accent', 'tone-warm']);
    await g.locator('.card .tiptap-editor').getByText('the platform scene').waitFor();
    assert.equal(await g.locator('.card .tiptap-editor li').count(), 2);
    assert.deepEqual(await g.locator('p.note').evaluateAll((els) => els.map((e) => e.classList.contains('warm'))), [false, true]);
    assert.equal(await g.locator('.title-block .provenance').innerText(), 'from page 2 of 3 feb · the novel');
    assert.equal(await g.getByRole('status').innerText(), 'joins 3 pins on the novel trail');

    const sheet = page.locator('.phone-sheet[role="dialog"]');
    if (c.sheet) {
      await sheet.waitFor();
      assert.equal(await sheet.locator('.row').count(), 3);
      const h = await sheet.evaluate((e) => e.getBoundingClientRect().height);
      assert.ok(Math.abs(h - c.viewport.height / 2) <= 2, `half height, got ${h}`);
    } else assert.equal(await sheet.count(), 0);

    await checkScreen(page, `gallery ${c.label}`);
    await shot(page, `phone-gallery-${c.viewport.width}-${c.theme}`);
    if (c.sheet) {
      await page.keyboard.press('Escape');
      await page.goBack();
      await sheet.waitFor({ state: 'detached' });
    }

    assert.deepEqual(await page.evaluate(() => window.__vrCalls), ['get_setting:try_new_shell'], 'the gallery calls no command');
    for (const name of ['Gallery.js', 'Gallery.css', 'Note.js', 'Note.css', 'roots.js', 'roots.css']) assert.ok(chunks.has(name), `${name} loaded`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}

test('outside the gallery space none of its chunks is loaded', async () => {
  const page = await openPage(browser, { ownContext: true, init: [[hook, { space: 'page', theme: 'cream' }]] });
  const chunks = chunksOf(page);
  await page.goto(BASE_URL);
  await page.waitForFunction(() => window.__VR_READY__ === true);
  await page.locator('.page-view').waitFor();
  for (const name of ['Gallery.js', 'Note.js', 'roots.js']) assert.ok(!chunks.has(name), `${name} not loaded`);
  await page.context().close();
});
