// What the phone layout's checks share: the two touch screen sizes, axe with no serious or
// critical violation, touch targets of at least 44 × 44 CSS px, and a finger-like drag.
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { openPage, BASE_URL } from './browser.mjs';

export const SIZES = [
  { width: 390, height: 844 },
  { width: 768, height: 1024 },
];
export const touch = (viewport) => ({ viewport, contextOptions: { isMobile: true, hasTouch: true } });

export async function noSeriousAxe(page, label) {
  const { violations } = await new AxeBuilder({ page }).include('.app-shell').disableRules(['region']).analyze();
  const bad = violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`), [], `axe on ${label}`);
}

/** Every visible control of the phone layout is at least 44 × 44 CSS px. */
export async function touchTargetsOk(page, label) {
  const small = await page.evaluate(() => {
    const out = [];
    const sel = ['.shell-app', '.shell-gallery', '.phone-sheet', '.shell-gate'].map((r) => `${r} button, ${r} [role="switch"], ${r} input, ${r} textarea`).join(', ');
    for (const el of document.querySelectorAll(sel)) {
      if (el.closest('.tiptap-editor, .visually-hidden')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (getComputedStyle(el).visibility === 'hidden') continue;
      if (r.width < 43.5 || r.height < 43.5) out.push(`${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || '').trim()}" ${Math.round(r.width)}×${Math.round(r.height)}`);
    }
    return out;
  });
  assert.deepEqual(small, [], `touch targets on ${label}`);
}

export async function checkScreen(page, label) {
  await noSeriousAxe(page, label);
  await touchTargetsOk(page, label);
}

/** A drag with the primary pointer, in steps, as a finger would. */
export async function drag(page, from, to, steps = 8) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
  await page.mouse.up();
}

/** A drag that comes to rest before the finger lifts: the speed at release is nil, so where a sheet
 * settles depends only on where it was let go, not on how fast this machine sent the moves. */
export async function dragAndRest(page, from, to, steps = 8) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(from.x + ((to.x - from.x) * i) / steps, from.y + ((to.y - from.y) * i) / steps);
  // longer than the window the release speed is measured over; the last move is sideways only
  await page.waitForTimeout(150);
  await page.mouse.move(to.x + 1, to.y);
  await page.mouse.up();
}


function install({ seed, onboarded }) {
  window.__mockFail = {};
  // eslint-disable-next-line no-eval
  const user = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    if (onboarded) call('mark_onboarding_complete');
    user(call, window);
  };
}

/** The app in a touch tab, seeded through the mock (`seed` runs inside the page). */
export async function openShellIn(browser, viewport, { seed = () => {}, onboarded = true } = {}) {
  const page = await openPage(browser, { ...touch(viewport), init: [[install, { seed: String(seed), onboarded }]] });
  await page.goto(BASE_URL);
  return page;
}

export const tab = (page, name) => page.locator('nav[aria-label="sections"]').getByRole('button', { name, exact: true });
export const topScreen = (page) => page.locator('.pushed.top');

/**
 * Waits until `fn`, run in the page, answers a truthy value (an async `fn` is awaited, which
 * page.waitForFunction does not do: it takes the promise itself as the answer), and answers it.
 */
export async function until(page, fn, arg, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await page.evaluate(fn, arg);
    if (v) return v;
    if (Date.now() > end) throw new Error(`until: no answer within ${ms} ms from ${String(fn).slice(0, 160)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
