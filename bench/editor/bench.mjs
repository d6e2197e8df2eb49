// Editor benchmark: input latency (key to the next painted frame) and save cost (from the save
// timer firing to the save call) of a 5,000-block page in the real front end, beside a bare
// TipTap editor with its starter kit on the same document, in one headless Chromium. Rounds of
// typing alternate between the two so that a change in the machine's load touches both alike.
import { BLOCKS, ROUNDS, buildEditors, documents, launch, ms, openBare, openOwn, pct, round } from './harness.mjs';

const { bareOut, cleanup } = await buildEditors();
const { own, bare } = documents(BLOCKS);
const browser = await launch();
let status = 0;
try {
  const eds = [await openOwn(browser, own), await openBare(browser, bare, bareOut)];
  for (const ed of eds) await round(ed, 0); // warm-up, not counted
  for (const ed of eds) await ed.page.evaluate(() => ((window.__lat = []), (window.__saveCost = [])));
  for (let r = 1; r <= ROUNDS; r++) for (const ed of eds) await round(ed, r);
  const [o, b] = await Promise.all(eds.map((ed) => ed.page.evaluate(() => ({ lat: window.__lat, save: window.__saveCost }))));
  const row = (label, a, z) => {
    const [pa, pz] = [pct(a, 0.95), pct(z, 0.95)];
    console.log(`${label.padEnd(22)} p50 ${ms(pct(a, 0.5))} / ${ms(pct(z, 0.5))}   p95 ${ms(pa)} / ${ms(pz)}   p95 ratio ${(pa / pz).toFixed(2)}`);
    return pa / pz;
  };
  console.log(`${BLOCKS} blocks, ${o.lat.length} keys and ${o.save.length} saves each (velbrin / bare TipTap)`);
  const latRatio = row('input latency', o.lat, b.lat);
  const saveRatio = row('save cost', o.save, b.save);
  const p95 = pct(o.lat, 0.95);
  console.log(`target: p95 ratio <= 2 (input ${latRatio <= 2 ? 'met' : 'NOT met'}, save ${saveRatio <= 2 ? 'met' : 'NOT met'}); p95 input latency < 50 ms (${p95 < 50 ? 'met' : 'NOT met'}: ${ms(p95)})`);
} catch (e) {
  console.error('editor benchmark failed:', e);
  status = 1;
} finally {
  await browser.close();
  cleanup();
}
process.exit(status);
