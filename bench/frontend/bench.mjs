// Front-end benchmark: the built bundle's gzip size and the first paint of the page view in
// headless Chromium, each beside a bare Vite + Svelte page built and measured in the same run.
import { createServer } from 'node:http';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = dirname(fileURLToPath(import.meta.url));
const FRONTEND = join(HERE, '..', '..', 'frontend');
const mod = (p) => import(pathToFileURL(join(FRONTEND, 'node_modules', p)).href);

const { build } = await mod('vite/dist/node/index.js');
const { svelte } = await mod('@sveltejs/vite-plugin-svelte/src/index.js');
const { ensureBuilt } = await import(pathToFileURL(join(FRONTEND, 'e2e', 'server.mjs')).href);
const { launch } = await import(pathToFileURL(join(FRONTEND, 'e2e', 'browser.mjs')).href);

const RUNS = Number(process.env.BENCH_RUNS ?? 11);
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };

function serve(root) {
  const server = createServer((req, res) => {
    let path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(root, path);
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html');
    } catch {
      file = join(root, 'index.html');
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })),
  );
}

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

// Records when the page view first shows its content and a frame has been drawn after it.
function markPageView() {
  const done = () => requestAnimationFrame(() => (window.__pageViewPaint = performance.now()));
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
    await page.goto(url);
    await page.waitForFunction(() => window.__pageViewPaint !== undefined, null, { timeout: 20000 });
    return await page.evaluate(() => ({
      view: window.__pageViewPaint,
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
    }));
  } finally {
    await context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** Loads the two pages alternately, so a change in the machine's load touches both alike. */
async function firstPaints(browser, a, b) {
  const ra = [];
  const rb = [];
  for (let i = 0; i < RUNS; i++) {
    rb.push(await loadOnce(browser, b.url, b.init));
    ra.push(await loadOnce(browser, a.url, a.init));
  }
  const sum = (rs) => ({ view: median(rs.map((r) => r.view)), fcp: median(rs.map((r) => r.fcp)) });
  return [sum(ra), sum(rb)];
}

ensureBuilt();
const bareOut = mkdtempSync(join(tmpdir(), 'velbrin-bench-bare-'));
// The bare page is built from a copy under the front end's node_modules so that it resolves the
// very same svelte and vite.
const cache = join(FRONTEND, 'node_modules', '.cache');
mkdirSync(cache, { recursive: true });
const bareSrc = mkdtempSync(join(cache, 'velbrin-bench-bare-'));
cpSync(join(HERE, 'bare'), bareSrc, { recursive: true });
await build({
  root: bareSrc,
  configFile: false,
  logLevel: 'warn',
  plugins: [svelte({ configFile: false })],
  build: { outDir: bareOut, emptyOutDir: true },
});

const app = await serve(join(FRONTEND, 'dist'));
const bare = await serve(bareOut);
const browser = await launch();
try {
  // The screenshot hook opens straight on the page view (onboarded, unlocked) on the mock.
  const appInit = () => (window.__VR__ = { space: 'page', theme: 'cream', onboarding: false });
  // One unmeasured load of each warms the browser itself.
  await loadOnce(browser, bare.url).catch(() => {});
  await loadOnce(browser, app.url, appInit).catch(() => {});
  const [a, b] = await firstPaints(browser, { url: app.url, init: appInit }, { url: bare.url });

  const sa = sizes(join(FRONTEND, 'dist'));
  const sb = sizes(bareOut);
  const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
  const ms = (n) => `${n.toFixed(1)} ms`;
  console.log(`initial JS+CSS (gzip): app ${kb(sa.initial)}  bare ${kb(sb.initial)}  ratio ${(sa.initial / sb.initial).toFixed(2)}  (target: app under 400 KB)`);
  console.log(`all JS (gzip):         app ${kb(sa.all)}  bare ${kb(sb.all)}  ratio ${(sa.all / sb.all).toFixed(2)}`);
  console.log(`first contentful paint: app ${ms(a.fcp)}  bare ${ms(b.fcp)}  ratio ${(a.fcp / b.fcp).toFixed(2)}`);
  console.log(`page view painted:     app ${ms(a.view)}  bare ${ms(b.view)}  ratio ${(a.view / b.view).toFixed(2)}  (target: at most 2)  median of ${RUNS}`);
} finally {
  await browser.close();
  app.close();
  bare.close();
  rmSync(bareOut, { recursive: true, force: true });
  rmSync(bareSrc, { recursive: true, force: true });
}
