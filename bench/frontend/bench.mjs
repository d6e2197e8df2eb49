// Front-end benchmark in headless Chromium on the built front end with its mock backend, every
// figure beside a bare page built and measured in the same run (loads alternate, so a change in
// the machine's load touches both alike):
//
// - the bundle's gzip size and the page view's first paint, against a bare Vite + Svelte page;
// - the pins panel with 2,000 pins across 200 trails, and the memory view over 10,000 pages and
//   2,000 pins, against bare keyed lists on the same mock and seed (views.mjs), with the frames
//   of the memory view's pool while it scrolls (frames.mjs);
// - the phone layout's page and memory screens against the desktop layout, CPU 4x slower;
// - the Markdown writer against prosemirror-markdown
//   (content.mjs; the 1 MB web page paste is in bench/editor).
//
// BENCH_RUNS sets the rounds (default 4), BENCH_ONLY=size,pins,memory,phone,content a subset.
// Every wait is bounded, and the whole run ends after BENCH_LIMIT_S seconds (default 600).
import { readFileSync, readdirSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { FRONTEND, RUNS, bounded, buildBare, figure, missed, serve } from './lib.mjs';
import { memoryView, phoneLayout, pinsPanel, prepareSeeds } from './views.mjs';
import { content } from './content.mjs';

const { ensureBuilt } = await import(pathToFileURL(join(FRONTEND, 'e2e', 'server.mjs')).href);
const { launch } = await import(pathToFileURL(join(FRONTEND, 'e2e', 'browser.mjs')).href);

const LIMIT_S = Number(process.env.BENCH_LIMIT_S ?? 600);
setTimeout(() => {
  console.error(`frontend bench: stopped after ${LIMIT_S} s`);
  process.exit(1);
}, LIMIT_S * 1000).unref();
const only = process.env.BENCH_ONLY ? new Set(process.env.BENCH_ONLY.split(',')) : null;
const wanted = (name) => !only || only.has(name);

/** gzip bytes of what index.html loads at start (its script and stylesheets), and of all JS. */
function sizes(dist) {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="\/?(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  const gz = (f) => gzipSync(readFileSync(join(dist, f))).length;
  const initial = refs.reduce((n, f) => n + gz(f), 0);
  const all = readdirSync(join(dist, 'assets'))
    .filter((f) => f.endsWith('.js'))
    .reduce((n, f) => n + gz(join('assets', f)), 0);
  return { initial, all };
}

// Records when the page view first shows its content and the frame that draws it has been
// drawn: the first task after that frame's animation callbacks (as __afterPaint in lib.mjs for the
// other figures), so that both pages' style, layout and paint of it are inside the figure. The
// time is answered through a promise the harness awaits from the start: a poll from the harness
// (page.waitForFunction) would first install the driver's own selector engine in the page, ~10 ms
// of script that lands inside the app's start (after the load event, before the app's page) and
// after the bare page's paint.
function markPageView() {
  let answer;
  window.__pageViewPainted = new Promise((resolve) => (answer = resolve));
  const done = () =>
    requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => {
        window.__pageViewPaint = performance.now();
        answer(window.__pageViewPaint);
      };
      c.port2.postMessage(0);
    });
  const check = () => {
    const el = document.querySelector('.page-view');
    if (el && el.dataset.pageId) {
      obs.disconnect();
      done();
    }
  };
  const obs = new MutationObserver(check);
  obs.observe(document, { subtree: true, childList: true, attributes: true });
}

async function loadOnce(browser, url, init) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  try {
    const page = await context.newPage();
    await page.addInitScript(markPageView);
    if (init) await page.addInitScript(init);
    await page.goto(url, { waitUntil: 'commit' });
    await bounded(page.evaluate(() => window.__pageViewPainted), 20000, 'the page view');
    // the paint entry is given when the frame has been presented, which may come after the stamp
    const fcp = () =>
      new Promise((resolve) => {
        const seen = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
        const poll = (n) => (seen() !== undefined || n === 0 ? resolve(seen() ?? NaN) : setTimeout(() => poll(n - 1), 10));
        poll(200);
      });
    return { view: await page.evaluate(() => window.__pageViewPaint), fcp: await page.evaluate(fcp) };
  } finally {
    await context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A load takes a fraction of a second, and a median of a few swings with the machine's load: the
// first paints take at least nine rounds.
const PAINT_RUNS = Math.max(RUNS, 9);

/** Loads the two pages alternately, so a change in the machine's load touches both alike. */
async function firstPaints(browser, a, b) {
  const ra = [];
  const rb = [];
  for (let i = 0; i < PAINT_RUNS; i++) {
    rb.push(await loadOnce(browser, b.url, b.init));
    ra.push(await loadOnce(browser, a.url, a.init));
  }
  const sum = (rs) => ({ view: median(rs.map((r) => r.view)), fcp: median(rs.map((r) => r.fcp)) });
  return [sum(ra), sum(rb)];
}

ensureBuilt();
const { out: bareOut, cleanup } = await buildBare();
const app = await serve(join(FRONTEND, 'dist'));
const bare = await serve(bareOut);
const browser = await launch();
let failed = 0;
async function section(name, f) {
  if (!wanted(name)) return;
  const t0 = Date.now();
  try {
    await f();
  } catch (e) {
    failed++;
    console.error(`${name}: failed: ${e?.stack ?? e}`);
  }
  console.log(`  (${name}: ${((Date.now() - t0) / 1000).toFixed(0)} s)`);
}
try {
  await section('size', async () => {
    // The screenshot hook opens straight on the page view (onboarded, unlocked) on the mock.
    const appInit = () => (window.__VR__ = { space: 'page', theme: 'cream', onboarding: false });
    // One unmeasured load of each warms the browser itself.
    await loadOnce(browser, bare.url).catch(() => {});
    await loadOnce(browser, app.url, appInit).catch(() => {});
    const [a, b] = await firstPaints(browser, { url: app.url, init: appInit }, { url: bare.url });

    const sa = sizes(join(FRONTEND, 'dist'));
    const sb = sizes(bareOut, 'index.html');
    const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
    const ms = (n) => `${n.toFixed(1)} ms`;
    console.log(`initial JS+CSS (gzip): app ${kb(sa.initial)}  bare ${kb(sb.initial)}  ratio ${(sa.initial / sb.initial).toFixed(2)}  (target: app under 400 KB)`);
    console.log(`all JS (gzip):         app ${kb(sa.all)}`);
    console.log(`first contentful paint: app ${ms(a.fcp)}  bare ${ms(b.fcp)}  ratio ${(a.fcp / b.fcp).toFixed(2)}`);
    console.log(`page view painted:     app ${ms(a.view)}  bare ${ms(b.view)}  ratio ${(a.view / b.view).toFixed(2)}  (target: at most 2)  median of ${PAINT_RUNS}, after the frame is drawn`);
    figure('initial JS+CSS gzip', sa.initial / 1024, { below: 400, unit: 'KB' });
    figure('page view first paint ratio', a.view / b.view, { max: 2 });
  });
  if (['pins', 'memory', 'phone'].some(wanted)) await section('seeds', () => prepareSeeds(browser, bare, wanted));
  await section('pins', () => pinsPanel(browser, app, bare));
  await section('memory', () => memoryView(browser, app, bare));
  await section('phone', () => phoneLayout(browser, app));
  await section('content', () => content(browser, app, bare));
  console.log(failed ? `frontend: ${failed} part(s) failed` : `frontend: ${missed()} figure(s) missed`);
} finally {
  await browser.close();
  app.close();
  bare.close();
  cleanup();
}
process.exit(failed ? 1 : 0);
