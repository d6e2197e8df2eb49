// A touch screen whose window is too wide for the phone layout: the desktop page view in
// Chromium with touch emulation, against the in-browser mock backend. The first focus of the
// editor tells once, for good, how blocks and pages are reached on a touch screen.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { until } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const WIDE = { width: 1024, height: 768 };
const TIP = 'tip — tap a block for its controls. swipe from either edge to move between pages.';

function install(tipSeen) {
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    if (tipSeen) call('set_setting', { key: 'mobile_gestures_tip_seen', value: tipSeen });
  };
}

async function open({ touch, tipSeen = null }) {
  const page = await openPage(browser, {
    viewport: WIDE,
    contextOptions: touch ? { isMobile: true, hasTouch: true } : {},
    init: [[install, tipSeen]],
  });
  await page.goto(BASE_URL);
  await page.locator('.page-view .tiptap-editor[contenteditable="true"]').waitFor();
  return page;
}

const toast = (page) => page.locator('.page-view .editor-toast');
const seen = (page) => page.evaluate(() => window.__mockCall('get_setting', { key: 'mobile_gestures_tip_seen' }));

test('the first focus on a touch screen shows the gestures tip once, and never again once seen', async () => {
  const page = await open({ touch: true });
  assert.equal(await page.locator('.shell-app').count(), 0, 'the desktop layout');
  assert.equal(await seen(page), null);
  await page.locator('.page-view .tiptap-editor').tap();
  await toast(page).filter({ hasText: TIP }).waitFor();
  await until(page, async () => (await window.__mockCall('get_setting', { key: 'mobile_gestures_tip_seen' })) === 'true');
  // it goes with the toast's time and is not tried again while the page view stays
  await until(page, () => !document.querySelector('.page-view .editor-toast')?.textContent.includes('tip —'));
  await page.locator('.page-view .what-matters').tap();
  await page.locator('.page-view .tiptap-editor').tap();
  await page.waitForTimeout(400);
  assert.equal((await toast(page).textContent()).trim(), '');
  assert.deepEqual(page.errors, []);
});

test('no gestures tip with a mouse, nor on a touch screen once it was seen', async () => {
  for (const [label, options] of [
    ['a mouse', { touch: false }],
    ['seen before', { touch: true, tipSeen: 'true' }],
  ]) {
    const page = await open(options);
    const ed = page.locator('.page-view .tiptap-editor');
    await (options.touch ? ed.tap() : ed.click());
    await page.keyboard.type('x');
    await page.waitForTimeout(400);
    assert.equal((await toast(page).textContent()).trim(), '', label);
    assert.equal(await seen(page), options.tipSeen ?? null, `${label}: the setting is left as it was`);
    assert.deepEqual(page.errors, [], label);
  }
});
