// Where an editor's key time goes: the benchmark's rounds of typing under a Chrome trace, and
// for each editor the renderer main thread's self time per typed key, by kind of work. Not run
// by `make bench`; run it by hand when a latency figure needs explaining:
//
//   node bench/editor/trace.mjs                          velbrin beside the bare editor
//   TRACE_VARIANTS='["", "css:.x{display:none}", "bare"]' node bench/editor/trace.mjs
//
// A variant is "" (the front end as built), "bare" (TipTap with its starter kit), "plain" (the
// front end on the document with every container block replaced by a paragraph), "without:<type>"
// (the same for the top-level blocks of one type, e.g. "without:list"), "css:<rules>"
// (the front end with a style sheet added) or "js:<expression>" (evaluated in the page once the
// document is shown). Rounds alternate between the variants, so load on the machine touches
// them alike; TRACE_OUT=<file> also writes the raw trace (it opens in chrome://tracing).
import { writeFileSync } from 'node:fs';
import { BLOCKS, ROUNDS, buildEditors, documents, launch, ms, openBare, openOwn, pct, round } from './harness.mjs';

const variants = JSON.parse(process.env.TRACE_VARIANTS ?? '["", "bare"]');

/** Kinds of main-thread work, by the trace events whose self time they take. */
const KINDS = [
  ['text input state', ['Editor::SyncSelection', 'GetSelectionOffsets']],
  ['style and layout', ['LocalFrameView::performLayout', 'Layout', 'UpdateLayoutTree', 'Document::UpdateStyleAndLayout', 'LocalFrameView::UpdateStyleAndLayout']],
  ['hit test', ['HitTest']],
  ['paint and commit', ['Paint', 'PrePaint', 'Blink.Paint.UpdateTime', 'Blink.PrePaint.UpdateTime', 'Blink.CompositingInputs.UpdateTime', 'PaintArtifactCompositor::Update', 'Commit', 'Layerize']],
  ['script', ['FunctionCall', 'RunMicrotasks', 'v8.callFunction', 'EventDispatch', 'TimerFire', 'FireAnimationFrame', 'V8.GC_SCAVENGER', 'MinorGC', 'MajorGC']],
];

/** The self time of every complete event on one thread, by name (children subtracted). */
function selfTimes(events) {
  const xs = events.filter((e) => e.ph === 'X' && e.dur !== undefined).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const self = new Map();
  const stack = [];
  let busy = 0;
  for (const e of xs) {
    while (stack.length && stack.at(-1).ts + stack.at(-1).dur <= e.ts) stack.pop();
    if (stack.length) {
      const p = stack.at(-1);
      self.set(p.name, (self.get(p.name) ?? 0) - e.dur);
    } else busy += e.dur;
    self.set(e.name, (self.get(e.name) ?? 0) + e.dur);
    stack.push(e);
  }
  return { self, busy };
}

function summarise(trace, marks) {
  const byThread = new Map();
  for (const e of trace) {
    if (e.pid !== e.tid && e.name !== 'thread_name') continue;
    const k = `${e.pid}:${e.tid}`;
    if (!byThread.has(k)) byThread.set(k, []);
    byThread.get(k).push(e);
  }
  const rows = [];
  for (const [i, v] of variants.entries()) {
    const pid = marks.get(i);
    const main = [...byThread.values()].find((evs) => evs.some((e) => e.name === 'thread_name' && e.pid === pid && e.args?.name === 'CrRendererMain'));
    if (!main) continue;
    const keys = main.filter((e) => e.name === 'EventDispatch' && e.args?.data?.type === 'keydown').length || 1;
    const { self, busy } = selfTimes(main);
    const kinds = KINDS.map(([label, names]) => [label, names.reduce((s, n) => s + (self.get(n) ?? 0), 0) / 1000 / keys]);
    const known = kinds.reduce((s, [, t]) => s + t, 0);
    rows.push({ v, busy: busy / 1000 / keys, kinds: [...kinds, ['other', busy / 1000 / keys - known]] });
  }
  return rows;
}

const { bareOut, cleanup } = await buildEditors();
const { own, bare } = documents(BLOCKS);
const replaced = (drop) => ({ type: 'doc', content: own.content.map((b) => (drop(b.type) ? { type: 'paragraph', content: [{ type: 'text', text: 'a block that was a container' }] } : b)) });
const docOf = (v) => (v === 'plain' ? replaced((t) => !['heading', 'paragraph'].includes(t)) : v.startsWith('without:') ? replaced((t) => t === v.slice(8)) : own);
const browser = await launch();
let status = 0;
try {
  const eds = [];
  for (const v of variants) {
    const ed = v === 'bare' ? await openBare(browser, bare, bareOut) : await openOwn(browser, docOf(v));
    if (v.startsWith('css:')) await ed.page.addStyleTag({ content: v.slice(4) });
    if (v.startsWith('js:')) await ed.page.evaluate(v.slice(3));
    eds.push(ed);
  }
  for (const ed of eds) await round(ed, 0); // warm-up, not counted
  for (const ed of eds) await ed.page.evaluate(() => ((window.__lat = []), (window.__saveCost = [])));
  const cdp = await browser.newBrowserCDPSession();
  const trace = [];
  cdp.on('Tracing.dataCollected', (d) => trace.push(...d.value));
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute', 'blink', 'blink.user_timing', 'cc', 'input', 'toplevel'] },
  });
  // each page names its renderer in the trace
  for (const [i, ed] of eds.entries()) await ed.page.evaluate((n) => performance.mark(`editor-variant-${n}`), i);
  for (let r = 1; r <= ROUNDS; r++) for (const ed of eds) await round(ed, r);
  await cdp.send('Tracing.end');
  await complete;
  if (process.env.TRACE_OUT) writeFileSync(process.env.TRACE_OUT, JSON.stringify({ traceEvents: trace }));
  const marks = new Map();
  for (const e of trace) {
    const m = /^editor-variant-(\d+)$/.exec(e.name);
    if (m) marks.set(Number(m[1]), e.pid);
  }
  const rows = summarise(trace, marks);
  console.log(`${BLOCKS} blocks, ${ROUNDS} rounds; renderer main thread, ms of self time per typed key`);
  for (const [i, ed] of eds.entries()) {
    const lat = await ed.page.evaluate(() => window.__lat);
    const row = rows.find((r) => r.v === variants[i]);
    console.log(`\n${JSON.stringify(variants[i] || 'velbrin')}: latency p50 ${ms(pct(lat, 0.5))}, p95 ${ms(pct(lat, 0.95))} over ${lat.length} keys`);
    if (!row) continue;
    console.log(`  main thread busy      ${row.busy.toFixed(1)} (includes the clicks and scrolls of each round)`);
    for (const [label, t] of row.kinds) console.log(`  ${label.padEnd(21)} ${t.toFixed(1)}`);
  }
} catch (e) {
  console.error('editor trace failed:', e);
  status = 1;
} finally {
  await browser.close();
  cleanup();
}
process.exit(status);
