// What the editor benchmark and its trace share: the two documents, the two editors (the real
// front end and a bare TipTap with its starter kit) served from their built folders, the
// in-page probes of input latency and save cost, and one round of typing.
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const HERE = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = join(HERE, '..', '..', 'frontend');
export const mod = (p) => import(pathToFileURL(join(FRONTEND, p)).href);

const { build } = await mod('node_modules/vite/dist/node/index.js');
const { ensureBuilt } = await mod('e2e/server.mjs');
export const { launch } = await mod('e2e/browser.mjs');
const { scriptedPages } = await mod('e2e/editorHarness.mjs');

export const BLOCKS = Number(process.env.BENCH_BLOCKS ?? 5000);
export const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 10);
export const KEYS = Number(process.env.BENCH_KEYS ?? 20);
export const GAP_MS = 40; // between keys: a fast typist, well inside the one-second save delay

/** The same 5,000 blocks in both schemas: headings, paragraphs, lists, quotes and code. */
export function documents(n) {
  const t = (text) => [{ type: 'text', text }];
  const words = (i) => `block ${i} holds a line of ordinary writing about the day and what shifted in it`;
  const own = [];
  const bare = [];
  for (let i = 0; i < n; i++) {
    const p = { type: 'paragraph', content: t(words(i)) };
    switch (i % 10) {
      case 0:
        own.push({ type: 'heading', attrs: { level: 2 }, content: t(`part ${i}`) });
        bare.push({ type: 'heading', attrs: { level: 2 }, content: t(`part ${i}`) });
        break;
      case 3: {
        const items = (marker) => [1, 2, 3].map((k) => ({ type: 'listItem', ...(marker ? { attrs: { marker, checked: false } } : {}), content: [{ type: 'paragraph', content: t(`item ${k} of ${i}`) }] }));
        own.push({ type: 'list', content: items(i % 20 === 3 ? 'task' : 'bullet') });
        bare.push({ type: 'bulletList', content: items(null) });
        break;
      }
      case 6:
        own.push({ type: 'blockquote', content: [p] });
        bare.push({ type: 'blockquote', content: [p] });
        break;
      case 8:
        own.push({ type: 'codeBlock', content: t(`let x${i} = ${i};\nreturn x${i};`) });
        bare.push({ type: 'codeBlock', content: t(`let x${i} = ${i};\nreturn x${i};`) });
        break;
      default:
        own.push(p);
        bare.push(p);
    }
  }
  return { own: { type: 'doc', content: own }, bare: { type: 'doc', content: bare } };
}

/** A browser context whose http://<host>/ answers from the folder `root` (no server needed). */
export async function servedContext(browser, host, root) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  await context.route(`http://${host}/**`, (route) => {
    const path = normalize(decodeURIComponent(new URL(route.request().url()).pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(root, path);
    const found = existsSync(file) && statSync(file).isFile();
    return route.fulfill({ path: found ? file : join(root, 'index.html') });
  });
  return context;
}

/**
 * In the page: every keydown's time to the end of the next frame, and every save's cost. The
 * event's timeStamp is when the browser took the key in (so time spent queued behind the page's
 * own work counts) on the clock performance.now() reads; a message posted from the frame's
 * animation callback runs once that frame's style, layout, paint and commit are done. Raster
 * happens on other threads and is not in the figure, for either editor.
 */
export function instrument() {
  window.__lat = [];
  window.__saveCost = [];
  addEventListener(
    'keydown',
    (e) => {
      if (e.key.length !== 1) return; // typed characters only
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => window.__lat.push(performance.now() - t0);
        ch.port2.postMessage(0);
      });
    },
    true,
  );
  // Both editors save from a one-second timer; its task start is where a save's cost begins.
  const plain = window.setTimeout;
  window.setTimeout = function (fn, ms, ...rest) {
    if (ms !== 1000 || typeof fn !== 'function') return plain(fn, ms, ...rest);
    return plain(function (...a) {
      window.__saveStart = performance.now();
      return fn.apply(this, a);
    }, ms, ...rest);
  };
  window.__saved = () => {
    if (window.__saveStart === undefined) return;
    window.__saveCost.push(performance.now() - window.__saveStart);
    window.__saveStart = undefined;
  };
}

/** The scripted backend's save answers after noting the save. */
export function noteSaves() {
  const inner = window.__DEMO_INVOKE__;
  window.__DEMO_INVOKE__ = (cmd, args) => {
    if (cmd === 'save_page_content') window.__saved();
    return inner(cmd, args);
  };
}

export async function openOwn(browser, doc) {
  const context = await servedContext(browser, 'velbrin.bench', join(FRONTEND, 'dist'));
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.addInitScript(scriptedPages, { content: JSON.stringify(doc) });
  await page.addInitScript(noteSaves);
  await page.goto('http://velbrin.bench/');
  await page.locator('.tiptap-editor[contenteditable="true"] > p').nth(Math.floor(BLOCKS * 0.3)).waitFor({ timeout: 60000 });
  return { name: 'velbrin', page, para: '.tiptap-editor > p' };
}

export async function openBare(browser, doc, bareOut) {
  const context = await servedContext(browser, 'bare.bench', bareOut);
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.addInitScript((d) => {
    window.__BENCH_DOC__ = d;
    window.__BENCH_SAVE__ = () => window.__saved();
  }, doc);
  await page.goto('http://bare.bench/');
  await page.waitForFunction(() => window.__benchReady === true, null, { timeout: 60000 });
  return { name: 'bare', page, para: '.ProseMirror > p' };
}

/** Clicks into a paragraph in the middle of the page, types KEYS letters, waits for the save. */
export async function round(ed, r) {
  const { page } = ed;
  const target = page.locator(ed.para).nth(Math.floor(BLOCKS * 0.3) + r);
  await target.scrollIntoViewIfNeeded();
  await target.click();
  await page.keyboard.press('End');
  const saves = await page.evaluate(() => window.__saveCost.length);
  for (let k = 0; k < KEYS; k++) {
    const seen = await page.evaluate(() => window.__lat.length);
    await page.keyboard.press(String.fromCharCode(97 + (k % 26)));
    await page.waitForFunction((n) => window.__lat.length > n, seen);
    await page.waitForTimeout(GAP_MS);
  }
  await page.waitForFunction((n) => window.__saveCost.length > n, saves, { timeout: 20000 });
}

export const pct = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};
export const ms = (x) => `${x.toFixed(1)} ms`;

/**
 * Builds the front end when its sources changed, and the bare editor from a copy under the
 * front end's node_modules (so it resolves the very same TipTap); answers the bare editor's
 * folder and a clean-up.
 */
export async function buildEditors() {
  ensureBuilt();
  const cache = join(FRONTEND, 'node_modules', '.cache');
  mkdirSync(cache, { recursive: true });
  const bareSrc = mkdtempSync(join(cache, 'velbrin-bench-editor-'));
  const bareOut = mkdtempSync(join(tmpdir(), 'velbrin-bench-editor-'));
  const cleanup = () => {
    rmSync(bareSrc, { recursive: true, force: true });
    rmSync(bareOut, { recursive: true, force: true });
  };
  try {
    cpSync(join(HERE, 'bare'), bareSrc, { recursive: true });
    await build({ root: bareSrc, configFile: false, logLevel: 'warn', build: { outDir: bareOut, emptyOutDir: true } });
  } catch (e) {
    cleanup();
    throw e;
  }
  return { bareOut, cleanup };
}
