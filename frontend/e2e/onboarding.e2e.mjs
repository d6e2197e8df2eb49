// The six-slide onboarding against the mock backend: walked by the keys, by the buttons and by
// touch swipes, each slide checked with axe, and the completion recorded once it ends.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const TITLES = ['velbrin', 'write', 'pin', 'trail', 'the rest sinks', 'begin'];

async function openApp(options = {}) {
  const page = await openPage(browser, { viewport: { width: 1100, height: 800 }, ...options });
  await page.addInitScript(() => (window.__mockSeed = () => {}));
  await page.goto(BASE_URL);
  await page.locator('.onboarding .slide-title').waitFor();
  return page;
}
const title = (page) => page.locator('.slide-title').innerText();
const recorded = (page) => page.waitForFunction(() => window.__mockCall('check_onboarding_complete'));

test('the keys walk all six slides, each passes axe, and Enter on the last one begins', async () => {
  const page = await openApp();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await title(page), 'velbrin', 'ArrowLeft on the first slide stays');
  assert.ok(await page.getByRole('button', { name: '← back' }).isDisabled());
  const failures = [];
  for (let i = 0; i < TITLES.length; i++) {
    assert.equal(await title(page), TITLES[i]);
    assert.equal(await page.locator('.dash.current').count(), 1);
    const r = await new AxeBuilder({ page }).include('.onboarding').analyze();
    for (const v of r.violations.filter((x) => x.impact === 'serious' || x.impact === 'critical')) failures.push(`${TITLES[i]}: ${v.id}`);
    if (i < TITLES.length - 1) await page.keyboard.press('ArrowRight');
  }
  assert.equal(await page.getByRole('button', { name: 'begin →' }).count(), 1);
  assert.equal(await page.getByRole('img', { name: 'press ctrl plus ↑' }).count(), 1);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await title(page), 'the rest sinks');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  await page.locator('.page-view').waitFor();
  await recorded(page);
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Escape on the first slide, skip and "begin →" each end it', async () => {
  // [how it ends]
  const WAYS = [
    async (page) => page.keyboard.press('Escape'),
    async (page) => page.getByRole('button', { name: 'skip' }).click(),
    async (page) => {
      for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'next →' }).click();
      await page.getByRole('button', { name: 'begin →' }).click();
    },
  ];
  for (const end of WAYS) {
    const page = await openApp();
    await end(page);
    await page.locator('.page-view').waitFor();
    assert.equal(await page.locator('.onboarding').count(), 0);
    await recorded(page);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('a touch swipe of more than 60 px turns the slide; 60 px does nothing', async () => {
  const page = await openApp({ contextOptions: { hasTouch: true }, ownContext: true });
  const cdp = await page.context().newCDPSession(page);
  const swipe = async (dx) => {
    const [x, y] = [550, 400];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + dx, y }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    // let the page take the gesture before the next one starts
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  };
  // [horizontal move, slide shown after it]
  const CASES = [[-61, 'write'], [-60, 'write'], [-200, 'pin'], [60, 'pin'], [61, 'write'], [-100, 'pin'], [-100, 'trail'], [-100, 'the rest sinks'], [-100, 'begin']];
  for (const [dx, after] of CASES) {
    await swipe(dx);
    await page.waitForFunction((t) => document.querySelector('.slide-title')?.textContent === t, after, { timeout: 2000 }).catch(() => null);
    assert.equal(await title(page), after, `swipe ${dx}`);
  }
  await swipe(-100);
  await page.locator('.page-view').waitFor();
  await recorded(page);
  assert.deepEqual(page.errors, []);
  await page.close();
});
