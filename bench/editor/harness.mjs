// What the editor benchmark and its trace share: the two documents, the two editors (the real
// front end and a bare TipTap with its starter kit) served from their built folders, the
// in-page probes of input latency and save cost, and one round of typing.
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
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
export const SUSTAINED_KEYS = Number(process.env.BENCH_SUSTAINED_KEYS ?? 60);
export const SUSTAINED_GAP_MS = 30; // keys sent on a clock, never waiting for a frame: a burst
export const TRIALS = Number(process.env.BENCH_TRIALS ?? 5);
export const PROBES = join(HERE, 'probes.js');
/** What find-all looks for: a word in every paragraph, and one that is in one heading. */
export const FIND_QUERIES = ['shifted', `part ${BLOCKS - 10}`];

/** About 1 MB of plain text in 2,300 paragraphs separated by blank lines. */
export function pasteText() {
  const line = (i) => `pasted paragraph ${i}: ${'the morning went slowly and the notes kept growing as the day moved on, '.repeat(6).trim()}`;
  return Array.from({ length: 2300 }, (_, i) => line(i)).join('\n\n');
}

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

export async function openOwn(browser, doc, { ready = Math.floor(BLOCKS * 0.3) } = {}) {
  const context = await servedContext(browser, 'velbrin.bench', join(FRONTEND, 'dist'));
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.addInitScript({ path: PROBES });
  await page.addInitScript(scriptedPages, { content: JSON.stringify(doc) });
  await page.addInitScript(noteSaves);
  await page.goto('http://velbrin.bench/');
  await page.locator('.tiptap-editor[contenteditable="true"] > p').nth(ready).waitFor({ timeout: 180000 });
  return { name: 'velbrin', page, para: '.tiptap-editor > p', menu: '.slash-command-menu', root: '.tiptap-editor' };
}

export async function openBare(browser, doc, bareOut) {
  const context = await servedContext(browser, 'bare.bench', bareOut);
  const page = await context.newPage();
  await page.addInitScript(instrument);
  await page.addInitScript({ path: PROBES });
  await page.addInitScript((d) => {
    window.__BENCH_DOC__ = d;
    window.__BENCH_SAVE__ = () => window.__saved();
  }, doc);
  await page.goto(doc ? 'http://bare.bench/' : 'http://bare.bench/?empty');
  await page.waitForFunction(() => window.__benchReady === true, null, { timeout: 180000 });
  return { name: 'bare', page, para: '.ProseMirror > p', menu: '.bare-slash-menu', root: '.ProseMirror' };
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
  try {
    await page.waitForFunction((n) => window.__saveCost.length > n, saves, { timeout: 60000 });
  } catch {
    // counted out of the save figure, and said, rather than ending the whole run
    console.log(`[chromium] note: ${ed.name} made no save within a minute after round ${r}`);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Puts the caret at the end of a paragraph in the middle of the page. */
async function caretInMiddle(ed, r) {
  const target = ed.page.locator(ed.para).nth(Math.floor(BLOCKS * 0.3) + r);
  await target.scrollIntoViewIfNeeded();
  await target.click();
  await ed.page.keyboard.press('End');
}

/**
 * Sustained typing: SUSTAINED_KEYS letters sent every SUSTAINED_GAP_MS whether or not the page
 * has painted the last one; answers each key's time to its frame.
 */
export async function sustained(ed, r) {
  const { page } = ed;
  await caretInMiddle(ed, r);
  await page.evaluate(() => (window.__bench.lat = []));
  const sent = [];
  for (let k = 0; k < SUSTAINED_KEYS; k++) {
    sent.push(page.keyboard.press(String.fromCharCode(97 + (k % 26))));
    await sleep(SUSTAINED_GAP_MS);
  }
  await Promise.all(sent);
  await page.waitForFunction((n) => window.__bench.lat.length >= n, SUSTAINED_KEYS, { timeout: 30000 });
  return page.evaluate(() => window.__bench.lat);
}

/** From "/" after a space to the menu painted; the menu is closed and the text taken back after. */
export async function slash(ed, r) {
  const { page } = ed;
  await caretInMiddle(ed, r);
  await page.keyboard.press(' ');
  await page.evaluate((sel) => void (window.__slashDone = window.__bench.armSlash(sel)), ed.menu);
  await page.keyboard.press('/');
  const t = await page.evaluate(() => window.__slashDone);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Backspace');
  return t;
}

/**
 * Find-all of `q`: velbrin through its find bar's field, the bare editor by its text search.
 * Answers the time to the painted frame and, as `script`, the part of it spent in the search's
 * own code before the frame.
 */
export async function findAll(ed, q) {
  const { page } = ed;
  if (ed.name === 'bare') {
    // the count alone, then the count with the matches near the screen drawn (taken away after)
    const one = (find) =>
      page.evaluate(async ([find, query]) => {
        const t0 = performance.now();
        window.__benchFound = window[find](query);
        const script = performance.now() - t0;
        return { total: (await window.__bench.frameEnd()) - t0, script };
      }, [find, q]);
    const counted = await one('__benchFind');
    counted.drawn = await one('__benchFindDrawn');
    await page.evaluate(async () => (CSS.highlights.delete('bench-find'), await window.__bench.frameEnd()));
    return counted;
  }
  if (!(await page.locator('.find-bar .find-query').count())) {
    await caretInMiddle(ed, 0);
    await page.keyboard.press('Control+f');
    await page.locator('.find-bar .find-query').waitFor();
    // the bar opened is painted before the query is typed, as a person's first key comes after it
    await page.evaluate(async () => (await window.__bench.frameEnd(), await window.__bench.frameEnd()));
  }
  const t = await page.evaluate(async ([sel, query]) => ({ total: await window.__bench.findByField(sel, query), script: window.__bench.findScript }), ['.find-bar .find-query', q]);
  const count = await page.locator('.find-bar .find-count').innerText();
  await page.evaluate((sel) => window.__bench.findByField(sel, ''), '.find-bar .find-query');
  if (!count.trim() || /no matches/.test(count)) throw new Error(`find of ${q} answered ${count}`);
  return t;
}

/**
 * Pastes `text` (with `html` beside it, when given) into an empty page and answers the time
 * until a key after it is painted. The paste must have made at least `blocks` top-level blocks.
 */
export async function paste(ed, text, { html = null, blocks = 2000 } = {}) {
  const { page } = ed;
  await page.locator(`${ed.root} p`).first().click();
  await page.evaluate(([t, h]) => void (window.__pasteDone = window.__bench.paste(t, 'x', h)), [text, html]);
  await page.keyboard.press('x');
  const t = await page.evaluate(() => window.__pasteDone);
  const made = await page.locator(`${ed.root} > ${html ? '*' : 'p'}`).count();
  if (made < blocks) throw new Error(`${ed.name}: the paste made ${made} blocks`);
  if (html && (await page.evaluate((root) => window.__pwned !== undefined || !!document.querySelector(`${root} img[src^="http"]`), ed.root))) {
    throw new Error(`${ed.name}: the pasted page ran a script or kept a remote picture`);
  }
  return t;
}

/** The style properties by which a box gets a paint layer of its own. */
const LAYER_STYLES = ['position', 'opacity', 'transform', 'overflow-x', 'overflow-y', 'will-change', 'filter', 'isolation', 'mix-blend-mode', 'clip-path', 'contain'];

/**
 * The page's layers: `composited`, the layer tree the compositor draws (the DevTools protocol's
 * LayerTree domain), and `boxes`, the boxes whose computed style gives them a paint layer of
 * their own (positioned, translucent, transformed, clipping, isolated; from a DOM snapshot),
 * with the commonest reasons.
 */
export async function layers(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const snap = await cdp.send('DOMSnapshot.captureSnapshot', { computedStyles: LAYER_STYLES });
    const str = (i) => (i >= 0 ? snap.strings[i] : '');
    const reasons = new Map();
    let boxes = 0;
    for (const d of snap.documents) {
      d.layout.styles.forEach((style, i) => {
        const s = Object.fromEntries(style.map((k, j) => [LAYER_STYLES[j], str(k)]));
        const why = [
          s.position !== 'static' && s.position && `position: ${s.position}`,
          s.opacity && s.opacity !== '1' && 'opacity',
          s.transform && s.transform !== 'none' && 'transform',
          ((s['overflow-x'] && s['overflow-x'] !== 'visible') || (s['overflow-y'] && s['overflow-y'] !== 'visible')) && 'overflow',
          s['will-change'] && s['will-change'] !== 'auto' && 'will-change',
          s.filter && s.filter !== 'none' && 'filter',
          s.isolation === 'isolate' && 'isolation',
          s['mix-blend-mode'] && s['mix-blend-mode'] !== 'normal' && 'blend',
          s['clip-path'] && s['clip-path'] !== 'none' && 'clip-path',
          /paint|layout|strict|content/.test(s.contain ?? '') && 'contain',
        ].filter(Boolean);
        if (!why.length) return;
        boxes++;
        const key = `${str(d.nodes.nodeName[d.layout.nodeIndex[i]]).toLowerCase()} (${why.join(', ')})`;
        reasons.set(key, (reasons.get(key) ?? 0) + 1);
      });
    }
    // the layer tree is sent with the next commit: a change of nothing but paint makes one
    const tree = new Promise((resolve) => cdp.on('LayerTree.layerTreeDidChange', (e) => e.layers && resolve(e.layers.length)));
    await cdp.send('LayerTree.enable');
    await page.evaluate(() => (document.body.style.outline = document.body.style.outline ? '' : '1px solid transparent'));
    const composited = await Promise.race([tree, sleep(10000).then(() => NaN)]);
    await cdp.send('LayerTree.disable');
    const top = [...reasons].sort((a, b) => b[1] - a[1]).slice(0, 4).map(([k, n]) => `${n} ${k}`);
    return { composited, boxes, top };
  } finally {
    await cdp.detach();
  }
}

export const median = (xs) => pct(xs, 0.5);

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

/**
 * Runs one of the hand-run WebKitGTK profilers (`script`, a Python file beside this one) in the real
 * program beside the bare editor under Xvfb, with `args` after the common ones, and answers its
 * exit status. VELBRIN_BIN names the program (default: the release build); PHASES_VARIANTS the
 * page variants taken in turn.
 */
export async function runWebkitProfiler(script, args) {
  const bin = process.env.VELBRIN_BIN ?? join(HERE, '..', '..', 'build', 'release', 'backend', 'src', 'desktop', 'velbrin');
  if (!existsSync(bin)) {
    console.error(`${bin} is not built`);
    return 2;
  }
  const { bareOut, cleanup } = await buildEditors();
  const dir = mkdtempSync(join(tmpdir(), 'velbrin-bench-phases-'));
  try {
    const { own, bare } = documents(BLOCKS);
    writeFileSync(join(dir, 'own.json'), JSON.stringify(own));
    writeFileSync(join(bareOut, 'doc.json'), JSON.stringify(bare));
    const r = spawnSync(
      'xvfb-run',
      ['-a', '-s', '-screen 0 1920x1080x24', 'dbus-run-session', '--', 'python3', join(HERE, script),
        '--binary', bin, '--bare', bareOut, '--own', join(dir, 'own.json'), '--probes', join(HERE, 'probes.js'),
        '--variants', process.env.PHASES_VARIANTS ?? '[""]', ...args],
      { stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8', timeout: 30 * 60 * 1000 },
    );
    if (r.status !== 0) console.error((r.stderr ?? '').split('\n').slice(-40).join('\n'));
    return r.status ?? 1;
  } finally {
    rmSync(dir, { recursive: true, force: true });
    cleanup();
  }
}
