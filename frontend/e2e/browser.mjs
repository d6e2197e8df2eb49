// Headless Chromium from Debian, driven by playwright-core (no downloaded browser).
import { chromium } from 'playwright-core';
import AxeBuilder from '@axe-core/playwright';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './server.mjs';

/**
 * Waits until no transition or finite animation of the page is still running (at most `timeout`
 * ms). Colours read mid-fade, a tone switched or a dialog coming in, are neither the old nor the
 * new ones, and a loaded machine leaves the fade running long enough for a check to see it.
 */
export async function animationsSettled(page, timeout = 5000) {
  await page
    .waitForFunction(
      () =>
        document
          .getAnimations()
          .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
      null,
      { timeout, polling: 50 },
    )
    .catch(() => {});
}

// Every accessibility check in the suites reads the page once its fades have ended.
const analyze = AxeBuilder.prototype.analyze;
AxeBuilder.prototype.analyze = async function analyzeSettled() {
  await animationsSettled(this.page);
  return analyze.call(this);
};

export const BASE_URL = process.env.VELBRIN_E2E_URL ?? 'http://127.0.0.1:4173';
export const SHOTS = join(ROOT, 'test-results', 'screenshots');

/**
 * Every error thrown in any page of a browser from `launch` and not caught there, in the order
 * they came, with the page's address. The suite fails the test during which one arrives.
 */
const uncaught = [];

/** The uncaught page errors collected since the last call (and forgets them). */
export function takeUncaughtErrors() {
  return uncaught.splice(0);
}

function watchPage(page) {
  page.on('pageerror', (e) => uncaught.push(`${page.url()}: ${e.stack || e}`));
}

/** Watches every page of every context the browser opens, however the test opened it. */
export function watchBrowser(browser) {
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args) => {
    const context = await newContext(...args);
    context.on('page', watchPage);
    return context;
  };
  return browser;
}

export async function launch() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return watchBrowser(browser);
}

/**
 * A fresh tab (its own history and session storage) in a context shared by the tabs that need
 * the same device options (or its own, `ownContext`); starting a context is the slow part. Errors thrown in
 * the page are collected in `page.errors`.
 */
export async function openPage(
  browser,
  { viewport = { width: 1100, height: 760 }, contextOptions = {}, init = [], ownContext = false } = {},
) {
  browser.__contexts ??= new Map();
  // A fake clock is installed on a whole context, so a test that uses one gets its own.
  const key = ownContext ? Symbol('own') : JSON.stringify(contextOptions);
  if (!browser.__contexts.has(key)) browser.__contexts.set(key, browser.newContext({ viewport, ...contextOptions }));
  const context = await browser.__contexts.get(key);
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  for (const [fn, arg] of init) await page.addInitScript(fn, arg);
  return page;
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
}

/**
 * Stands in for the desktop shell inside the page: a "velbrin" script message handler that
 * speaks the bridge protocol ({"v":1,"kind":...} in, {"ok":...} out), answers commands from a
 * table (config.commands: name -> value, or {passphrase: value} for unlock), holds one poll
 * until events are due, and logs every message in window.__shell.log.
 */
export function fakeShell(config) {
  const log = [];
  const queue = [];
  let waiting = null;
  const ok = (value) => Promise.resolve({ ok: true, value: value === undefined ? null : value });
  const flush = () => {
    if (waiting && queue.length) {
      const w = waiting;
      waiting = null;
      w({ ok: true, value: { events: queue.splice(0) } });
    }
  };
  window.__shell = {
    log,
    emit(event) {
      queue.push({ event, payload: null });
      flush();
    },
  };
  window.webkit = {
    messageHandlers: {
      velbrin: {
        postMessage(text) {
          const m = JSON.parse(text);
          log.push(m);
          if (m.v !== 1) return Promise.resolve({ ok: false, error: 'bad version' });
          if (m.kind === 'poll') {
            return new Promise((resolve) => {
              waiting = resolve;
              flush();
            });
          }
          if (m.kind !== 'invoke') return ok(null);
          const cmds = config.commands ?? {};
          if (m.cmd === 'unlock') return ok(m.args.passphrase === config.passphrase);
          if (m.cmd === 'get_setting') return ok((config.settings ?? {})[m.args.key] ?? null);
          if (m.cmd in cmds) return ok(cmds[m.cmd]);
          return ok(null);
        },
      },
    },
  };
}

let shared = null;

/** One browser for the whole suite (the suite closes it with closeSharedBrowser). */
export function sharedBrowser() {
  shared ??= launch();
  return shared;
}

export async function closeSharedBrowser() {
  if (shared) await (await shared).close();
  shared = null;
}
