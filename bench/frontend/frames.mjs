// Frames while a list scrolls, from a Chrome trace of the renderer (the tracing the editor
// bench's trace tool uses): each animation frame's time on the main thread, from the first task
// that fed it to the end of its rendering, while the mouse wheel scrolls the list.
import { writeFileSync } from 'node:fs';
import { WAIT_MS, bounded, pct } from './lib.mjs';

const WHEELS = Number(process.env.BENCH_WHEELS ?? 100);

export async function scrollFrames(browser, page, scroller, cards) {
  const cdp = await browser.newBrowserCDPSession();
  const trace = [];
  cdp.on('Tracing.dataCollected', (d) => trace.push(...d.value));
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'blink.user_timing'] },
  });
  try {
    await page.evaluate(() => performance.mark('velbrin-scroll-start'));
    const box = await page.locator(scroller).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < WHEELS; i++) {
      await page.mouse.wheel(0, 120);
      await page.waitForTimeout(16);
    }
    await page.evaluate(() => performance.mark('velbrin-scroll-end'));
  } finally {
    await cdp.send('Tracing.end');
    await bounded(complete, WAIT_MS, 'the trace');
    await cdp.detach().catch(() => {});
  }
  const read = await page.evaluate((c) => document.querySelectorAll(c).length, cards);
  if (process.env.TRACE_OUT) writeFileSync(process.env.TRACE_OUT, JSON.stringify({ traceEvents: trace }));
  return { ...frameTimes(trace), pages: read };
}

/** The durations (ms) of the page's animation frames between its two scroll marks. */
export function frameTimes(trace) {
  const start = trace.find((e) => e.name === 'velbrin-scroll-start');
  const end = trace.find((e) => e.name === 'velbrin-scroll-end');
  if (!start || !end) throw new Error('the trace holds no scroll marks');
  const open = new Map();
  const frames = [];
  for (const e of [...trace].sort((a, b) => a.ts - b.ts)) {
    if (e.name !== 'AnimationFrame' || e.pid !== start.pid) continue;
    if (e.ph === 's' || e.ph === 'b') open.set(e.id, e.ts);
    else if ((e.ph === 'f' || e.ph === 'e') && open.has(e.id)) {
      const t0 = open.get(e.id);
      open.delete(e.id);
      if (t0 >= start.ts && e.ts <= end.ts) frames.push((e.ts - t0) / 1000);
    }
  }
  if (frames.length === 0) throw new Error('the trace holds no animation frames while scrolling');
  return { frames: frames.length, p50: pct(frames, 0.5), p95: pct(frames, 0.95), max: Math.max(...frames) };
}
