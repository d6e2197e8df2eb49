// Shared pieces of the front-end benchmark: the bare pages' build, a static server, the in-page
// probes that stamp "drawn", bounded waits, and the figure lines.
import { createServer } from 'node:http';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const HERE = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = join(HERE, '..', '..', 'frontend');
const mod = (p) => import(pathToFileURL(join(FRONTEND, 'node_modules', p)).href);

export const RUNS = Number(process.env.BENCH_RUNS ?? 4);
/** Rounds of the slow loads (10,000 pages; a slowed CPU). */
export const FEW = Math.max(2, Math.floor(RUNS / 2));
/** No single wait in the bench is longer than this. */
export const WAIT_MS = Number(process.env.BENCH_WAIT_MS ?? 60000);

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml' };

export function serve(root) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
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

/**
 * Builds the bare pages (bare/*.html) from a copy under the front end's node_modules, so that
 * they resolve the very same svelte, DOMPurify and ProseMirror; "@app" names the front end's
 * sources and "@e2e" its checks' fixtures (the mock backend and the journal seed are shared, so
 * both sides read the same data through the same command bodies). Answers {out, cleanup}.
 */
export async function buildBare() {
  const { build } = await mod('vite/dist/node/index.js');
  const { svelte } = await mod('@sveltejs/vite-plugin-svelte/src/index.js');
  const out = mkdtempSync(join(tmpdir(), 'velbrin-bench-bare-'));
  const cache = join(FRONTEND, 'node_modules', '.cache');
  mkdirSync(cache, { recursive: true });
  const src = mkdtempSync(join(cache, 'velbrin-bench-bare-'));
  const cleanup = () => {
    rmSync(out, { recursive: true, force: true });
    rmSync(src, { recursive: true, force: true });
  };
  try {
    cpSync(join(HERE, 'bare'), src, { recursive: true });
    const pages = ['index', 'pins', 'memory', 'lab'];
    await build({
      root: src,
      configFile: false,
      logLevel: 'warn',
      plugins: [svelte({ configFile: false })],
      resolve: { alias: { '@app': join(FRONTEND, 'src'), '@e2e': join(FRONTEND, 'e2e') } },
      build: {
        outDir: out,
        emptyOutDir: true,
        target: 'es2022',
        chunkSizeWarningLimit: 4096,
        rollupOptions: { input: Object.fromEntries(pages.map((p) => [p, join(src, `${p}.html`)])) },
      },
    });
  } catch (e) {
    cleanup();
    throw e;
  }
  return { out, cleanup };
}

/**
 * In every measured page: `__afterPaint()` answers the time once the next frame has been drawn,
 * and `__when(pred)` the same once `pred()` first holds (checked on every change of the
 * document); both give up after a bound.
 */
export function probes(waitMs) {
  const afterPaint = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const c = new MessageChannel();
        c.port1.onmessage = () => resolve(performance.now());
        c.port2.postMessage(0);
      }),
    );
  window.__afterPaint = afterPaint;
  window.__when = (pred, ms = waitMs) =>
    new Promise((resolve, reject) => {
      let done = false;
      const check = () => {
        if (done) return;
        let ok = false;
        try {
          ok = !!pred();
        } catch {
          ok = false;
        }
        if (!ok) return;
        done = true;
        obs.disconnect();
        clearTimeout(timer);
        afterPaint().then(resolve);
      };
      const obs = new MutationObserver(check);
      obs.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
      const timer = setTimeout(() => {
        done = true;
        obs.disconnect();
        reject(new Error(`not drawn within ${ms} ms: ${String(pred)}`));
      }, ms);
      check();
    });
}

/** A promise that rejects after `ms` with `what` named. */
export function bounded(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms))),
  ]);
}

export const pct = (xs, q) => {
  const s = [...xs].filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.max(0, Math.ceil(q * s.length) - 1))] : NaN;
};
export const median = (xs) => pct(xs, 0.5);
export const ms = (x) => `${x.toFixed(1)} ms`;

const results = [];

/** One figure with a target: the run-bench line, and its verdict kept for the summary. */
export function figure(name, value, { max, below, unit = '' }) {
  const met = below !== undefined ? value < below : value <= max;
  const target = below !== undefined ? `< ${below}${unit ? ` ${unit}` : ''}` : `<= ${max}${unit ? ` ${unit}` : ''}`;
  const shown = Number.isFinite(value) ? value.toFixed(2) : String(value);
  console.log(`figure: ${name} = ${shown}${unit ? ` ${unit}` : ''} (target ${target}) ${met ? 'met' : 'missed'}`);
  results.push({ name, met });
}

/** A ratio figure with the two medians it is made of printed on the line before. */
export function ratio(name, own, bare, max, what = 'median') {
  console.log(`  ${name}: velbrin ${ms(own)}  bare ${ms(bare)}  (${what})`);
  figure(`${name} ratio`, own / bare, { max });
}

export const missed = () => results.filter((r) => !r.met).length;

/** Opens a fresh context and page with the probes and the given init scripts. */
export async function freshPage(browser, { viewport = { width: 1100, height: 760 }, contextOptions = {}, init = [] } = {}) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await page.addInitScript(probes, WAIT_MS);
  for (const [fn, arg] of init) await page.addInitScript(fn, arg);
  // a tab still busy in a long task is closed all the same
  return { context, page, close: () => bounded(context.close(), 15000, 'closing a tab').catch(() => {}) };
}

/** The text of a function, to be run inside a page. */
export const source = (f) => String(f);
