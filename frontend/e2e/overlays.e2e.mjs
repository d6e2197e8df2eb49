// The back gesture (browser back, or an edge swipe on a touch-navigation window) closes the top
// overlay and leaves the history where it was before the overlay opened.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

async function onboarded(page) {
  await page.goto(BASE_URL);
  await page.getByRole('button', { name: 'skip' }).click();
  await page.locator('.page-view').waitFor();
}

const historyLength = (page) => page.evaluate(() => history.length);
const navState = (page) => page.evaluate(() => history.state?.navId ?? null);

test('browser back closes the modal; its own close removes its history entry', async () => {
  const page = await openPage(browser);
  await onboarded(page);
  const before = await navState(page);
  await page.getByRole('button', { name: 'settings' }).click();
  await page.getByRole('dialog').waitFor();
  assert.ok(await page.evaluate(() => document.body.classList.contains('velbrin-modal-open')));
  assert.notEqual(await navState(page), before);
  await page.goBack();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.equal(await navState(page), before);
  assert.equal(await page.evaluate(() => document.body.classList.contains('velbrin-modal-open')), false);

  await page.getByRole('button', { name: 'settings' }).click();
  await page.getByRole('dialog').waitFor();
  await page.getByRole('button', { name: 'done' }).click();
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.waitForFunction((s) => (history.state?.navId ?? null) === s, before);
  // The step back the close caused must not close anything else: the memory entry opens and stays.
  await page.getByRole('button', { name: 'memory' }).click();
  await page.locator('.memory-view').waitFor();
  await page.waitForTimeout(50);
  assert.equal(await page.locator('.memory-view').count(), 1);
  await page.goBack();
  await page.locator('.page-view').waitFor();
});

test('Escape closes the settings modal and the focus goes back into the page', async () => {
  const page = await openPage(browser);
  await onboarded(page);
  const opener = page.getByRole('button', { name: 'settings' });
  await opener.click();
  await page.getByRole('dialog').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.modal') !== null), true);
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  // closing the settings puts the writer back into the editor
  await page.waitForFunction(() => document.activeElement?.closest('.tiptap-editor') !== null);
});

async function edgeDrag(page, fromX, toX, y = 300) {
  await page.mouse.move(fromX, y);
  await page.mouse.down();
  for (let i = 1; i <= 8; i++) await page.mouse.move(fromX + ((toX - fromX) * i) / 8, y);
  await page.mouse.up();
}

test('a swipe from the left edge closes the top overlay; 79 px does nothing', async () => {
  const page = await openPage(browser, { viewport: { width: 420, height: 760 } });
  await onboarded(page);
  // the empty what-matters line takes the focus at start, which hides the bar while typing
  await page.evaluate(() => document.activeElement?.blur());
  await page.locator('.mobile-action-bar').waitFor();
  await page.getByRole('button', { name: 'open settings', exact: true }).click();
  await page.getByRole('dialog').waitFor();
  await edgeDrag(page, 4, 4 + 79);
  await page.waitForTimeout(50);
  assert.equal(await page.getByRole('dialog').count(), 1, 'a 79 px swipe leaves it open');
  await edgeDrag(page, 4, 4 + 90);
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  assert.deepEqual(page.errors, []);
});
