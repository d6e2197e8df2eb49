// Editor benchmark on a 5,000-block page in the real front end, beside a bare TipTap editor with
// its starter kit on the same document, in the same engine and the same run:
//
// - input latency (each key waits for the previous frame) and save cost, in headless Chromium;
// - sustained typing (keys sent on a clock, no waiting), "/" to the menu painted, find-all (the
//   bare editor drawing the matches near the screen too) and the pastes of 1 MB of text and of a
//   1 MB web page until the editor responds again (the bare editor's web page paste goes through
//   DOMPurify first, as any editor's must), and the page's paint layers, in headless Chromium;
// - the same in WebKitGTK, the engine users run, inside the real program under Xvfb, with the
//   page opened at launch and its resident memory (webkit.py; skipped when the program, Xvfb or
//   WebKitWebDriver is missing).
//
// Rounds alternate between the two editors so that a change in the machine's load touches both
// alike. Every line names its engine and prints its target and verdict. WebKitGTK decides the
// verdicts: its figures (and the paint layers, which only Chromium shows) are also printed as
// "figure:" lines for scripts/run-bench's closing table.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  BLOCKS, FIND_QUERIES, HERE, ROUNDS, TRIALS, buildEditors, documents, findAll, launch, layers, median, ms, openBare, openOwn,
  paste, pasteText, pct, round, slash, sustained,
} from './harness.mjs';
import { webPage } from '../frontend/content.mjs';

// BENCH_ONLY=paste runs the Chromium paste figures alone; BENCH_PASTE_ROUNDS sets their rounds.
const PASTE_ONLY = process.env.BENCH_ONLY === 'paste';
const PASTE_ROUNDS = Number(process.env.BENCH_PASTE_ROUNDS ?? 3);
const verdict = (ok) => (ok ? 'met' : 'NOT met');
// BENCH_FIGURES=latency,save,sustained,slash,find,paste,layers measures only the figures named (the
// Chromium half; BENCH_WEBKIT_FIGURES=typing,slash,find,paste,memory narrows the WebKitGTK half)
const FIGURES = process.env.BENCH_FIGURES ? process.env.BENCH_FIGURES.split(',').map((f) => f.trim()) : null;
const KNOWN = ['latency', 'save', 'sustained', 'slash', 'find', 'paste', 'layers'];
const unknown = (FIGURES ?? []).filter((f) => !KNOWN.includes(f));
if (unknown.length) {
  console.error(`BENCH_FIGURES: unknown figure(s) ${unknown.join(', ')}; known: ${KNOWN.join(', ')}`);
  process.exit(2);
}
const wants = (f) => !FIGURES || FIGURES.includes(f);
let failedTargets = 0;

/** One figure: velbrin's and the bare editor's value, their ratio, the target and the verdict. */
function figure(engine, label, own, bare, limit, what = 'median', unit = ms) {
  const ratio = own / bare;
  if (!(ratio <= limit)) failedTargets++;
  console.log(`[${engine}] ${label.padEnd(34)} ${what} ${unit(own)} / ${unit(bare)}   ratio ${ratio.toFixed(2)}   target <= ${limit}: ${verdict(ratio <= limit)}`);
}

/** The range of each editor's values: the spread of the rounds behind a figure. */
const spread = (own, bare, unit = ms) => `  range ${unit(Math.min(...own))}..${unit(Math.max(...own))} / ${unit(Math.min(...bare))}..${unit(Math.max(...bare))}`;

async function chromium(own, bare, bareOut, text, html) {
  const browser = await launch();
  try {
    if (PASTE_ONLY) return await pastes(browser, bareOut, text, html);
    const eds = [await openOwn(browser, own), await openBare(browser, bare, bareOut)];
    if (wants('layers')) {
      const [o, b] = [await layers(eds[0].page), await layers(eds[1].page)];
      const count = (n) => `${n}`;
      figure('chromium', 'paint layers', o.composited, b.composited, 2, 'composited', count);
      console.log(`[chromium]   boxes with a paint layer of their own ${o.boxes} / ${b.boxes}; most: ${o.top.join('; ')}`);
      // counted in Chromium alone (WebKitGTK shows no layer tree to a driver): its verdict stands
      const ratio = o.composited / b.composited;
      console.log(`figure: editor in Chromium, paint layers = ${ratio.toPrecision(3)} (target <= 2) ${ratio <= 2 ? 'met' : 'missed'}`);
    }
    if (wants('latency') || wants('save')) {
      for (const ed of eds) await round(ed, 0); // warm-up, not counted
      for (const ed of eds) await ed.page.evaluate(() => ((window.__lat = []), (window.__saveCost = [])));
      for (let r = 1; r <= ROUNDS; r++) for (const ed of eds) await round(ed, r);
      const [o, b] = await Promise.all(eds.map((ed) => ed.page.evaluate(() => ({ lat: window.__lat, save: window.__saveCost }))));
      console.log(`[chromium] ${BLOCKS} blocks, ${o.lat.length} keys and ${o.save.length} saves each (velbrin / bare TipTap)`);
      if (wants('latency')) {
        figure('chromium', 'input latency (a frame per key)', pct(o.lat, 0.95), pct(b.lat, 0.95), 2, 'p95');
        // the spread of the keys: the median beside the p95 above
        console.log(`[chromium]   median ${ms(median(o.lat))} / ${ms(median(b.lat))}`);
        const p95 = pct(o.lat, 0.95);
        console.log(`[chromium] p95 input latency ${ms(p95)}   target < 50 ms: ${verdict(p95 < 50)}`);
        if (!(p95 < 50)) failedTargets++;
      }
      if (wants('save')) figure('chromium', 'save cost', pct(o.save, 0.95), pct(b.save, 0.95), 2, 'p95');
    }

    const lat = [[], []];
    const slashes = [[], []];
    const finds = FIND_QUERIES.map(() => [[], []]);
    for (let r = 0; r <= TRIALS; r++) {
      for (const [i, ed] of eds.entries()) {
        const l = wants('sustained') ? await sustained(ed, ROUNDS + 1 + r) : [];
        const s = wants('slash') ? await slash(ed, ROUNDS + 2 + r) : 0;
        const f = [];
        if (wants('find')) for (const q of FIND_QUERIES) f.push(await findAll(ed, q));
        if (r === 0) continue; // warm-up
        lat[i].push(...l);
        slashes[i].push(s);
        f.forEach((t, k) => finds[k][i].push(t));
      }
    }
    if (wants('sustained')) figure('chromium', 'sustained typing', pct(lat[0], 0.95), pct(lat[1], 0.95), 1.5, 'p95');
    if (wants('slash')) {
      figure('chromium', '"/" to the menu painted', median(slashes[0]), median(slashes[1]), 1.5);
      console.log(`[chromium]   range ${ms(Math.min(...slashes[0]))}..${ms(Math.max(...slashes[0]))} / ${ms(Math.min(...slashes[1]))}..${ms(Math.max(...slashes[1]))}`);
    }
    if (wants('find')) FIND_QUERIES.forEach((q, k) => {
      // the baseline draws the matches it finds near the screen, as the editor does
      const [own, bare] = [finds[k][0], finds[k][1].map((x) => x.drawn)];
      const total = [own, bare].map((xs) => median(xs.map((x) => x.total)));
      const script = [own, bare].map((xs) => median(xs.map((x) => x.script)));
      figure('chromium', `find-all "${q}"`, total[0], total[1], 1.5);
      const spread = (xs) => `${ms(Math.min(...xs.map((x) => x.total)))}..${ms(Math.max(...xs.map((x) => x.total)))}`;
      console.log(`[chromium]   range ${spread(own)} / ${spread(bare)}`);
      const counted = median(finds[k][1].map((x) => x.total));
      console.log(`[chromium]   baseline: the bare editor counting and drawing its matches near the screen as one CSS highlight; against the bare editor counting alone ${ms(total[0])} / ${ms(counted)}, ratio ${(total[0] / counted).toFixed(2)}`);
      // where the time goes: the search's own code, and the frame the engine then draws
      console.log(`[chromium]   of which script ${ms(script[0])} / ${ms(script[1])}, style, layout and paint of the frame ${ms(total[0] - script[0])} / ${ms(total[1] - script[1])}`);
    });
    for (const ed of eds) await ed.page.context().close();

    if (wants('paste')) await pastes(browser, bareOut, text, html);
  } finally {
    await browser.close();
  }
}

/**
 * The pastes of 1 MB of text and of a 1 MB web page into an empty page, each editor in a fresh
 * tab, alternating. The web page's baseline is the bare editor with DOMPurify doing the same
 * paste (filtered, parsed and inserted), not DOMPurify alone.
 */
async function pastes(browser, bareOut, text, html) {
  const times = [[], []];
  const pages = [[], []];
  for (let r = 0; r < PASTE_ROUNDS; r++) {
    for (const [i, open] of [() => openOwn(browser, { type: 'doc', content: [{ type: 'paragraph' }] }, { ready: 0 }), () => openBare(browser, null, bareOut)].entries()) {
      for (const [into, what] of [[times, { blocks: 2000 }], [pages, { html, blocks: 1000 }]]) {
        const ed = await open();
        into[i].push(await paste(ed, text, what));
        await ed.page.context().close();
      }
    }
  }
  figure('chromium', '1 MB text paste until it answers', median(times[0]), median(times[1]), 1.5);
  console.log(`[chromium] ${spread(times[0], times[1])}`);
  figure('chromium', '1 MB HTML paste until it answers', median(pages[0]), median(pages[1]), 1.5);
  console.log(`[chromium] ${spread(pages[0], pages[1])}; baseline: the bare starter kit with DOMPurify doing the same paste`);
}

/** The WebKitGTK half, in the real program under Xvfb, when everything it needs is here. */
function webkit(own, bare, bareOut, text, html) {
  const bin = process.env.VELBRIN_BIN ?? join(HERE, '..', '..', 'build', 'release', 'backend', 'src', 'desktop', 'velbrin');
  const tools = ['xvfb-run', 'dbus-run-session', 'WebKitWebDriver', 'xdotool', 'python3'];
  const missing = tools.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status !== 0);
  if (!existsSync(bin) || missing.length) {
    console.log(`[webkitgtk] skipped: ${existsSync(bin) ? `${missing.join(', ')} not found` : `${bin} is not built`}`);
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'velbrin-bench-webkit-'));
  try {
    writeFileSync(join(dir, 'own.json'), JSON.stringify(own));
    writeFileSync(join(bareOut, 'doc.json'), JSON.stringify(bare));
    writeFileSync(join(dir, 'paste.txt'), text);
    writeFileSync(join(dir, 'paste.html'), html);
    const r = spawnSync(
      'xvfb-run',
      ['-a', '-s', '-screen 0 1920x1080x24', 'dbus-run-session', '--', 'python3', join(HERE, 'webkit.py'),
        '--binary', bin, '--bare', bareOut, '--own', join(dir, 'own.json'), '--paste', join(dir, 'paste.txt'), '--paste-html', join(dir, 'paste.html'),
        '--probes', join(HERE, 'probes.js'), '--blocks', String(BLOCKS), '--trials', String(TRIALS)],
      { stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8', timeout: 20 * 60 * 1000 },
    );
    if (r.status !== 0) {
      console.error((r.stderr ?? '').split('\n').slice(-60).join('\n'));
      throw new Error(`the WebKitGTK half ended with ${r.status ?? r.signal}`);
    }
    failedTargets += (r.stderr.match(/^target not met:/gm) ?? []).length;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const { bareOut, cleanup } = await buildEditors();
const { own, bare } = documents(BLOCKS);
const text = pasteText();
const html = webPage();
let status = 0;
try {
  if (!process.env.BENCH_ONLY || process.env.BENCH_ONLY === 'chromium' || PASTE_ONLY) await chromium(own, bare, bareOut, text, html);
  if (!process.env.BENCH_ONLY || process.env.BENCH_ONLY === 'webkitgtk') webkit(own, bare, bareOut, text, html);
  console.log(failedTargets ? `editor: ${failedTargets} target(s) not met` : 'editor: every target met');
} catch (e) {
  console.error('editor benchmark failed:', e);
  status = 1;
} finally {
  cleanup();
}
process.exit(status);
