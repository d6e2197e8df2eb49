// The views' figures, each beside a bare page on the same mock backend and seed in the same run:
// the pins panel (first paint, drag reorder), the memory view (first paint, first search result,
// frames while the pool scrolls) and the phone layout's page and memory screens against the
// desktop layout of the same views under a slowed CPU.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';
import { FEW, FRONTEND, RUNS, WAIT_MS, bounded, figure, freshPage, median, ms, ratio } from './lib.mjs';
import { scrollFrames } from './frames.mjs';

const { seedJournal, JOURNAL } = await import(pathToFileURL(join(FRONTEND, 'e2e', 'fixtures', 'journal.mjs')).href);

/**
 * Before the first command: the store is filled by the journal seed with `opts`, settings are set,
 * and `window.__sent[cmd]` notes when each command was sent (the mock reads `__mockFail[cmd]` as it
 * takes every command, so a watcher there sees them without touching the front end).
 */
function seedInit({ seed, opts, settings, snapshot }) {
  const sent = {};
  window.__sent = sent;
  window.__mockFail = new Proxy(
    {},
    {
      get(_, k) {
        if (typeof k === 'string') (sent[k] ??= []).push(performance.now());
        return undefined;
      },
    },
  );
  // eslint-disable-next-line no-eval
  const run = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    performance.mark('velbrin-seed-start');
    if (snapshot) call('__demo_import', { data: JSON.parse(snapshot) });
    else {
      call('mark_onboarding_complete');
      run(call, opts);
    }
    performance.mark('velbrin-seeded');
    for (const [key, value] of Object.entries(settings ?? {})) call('set_setting', { key, value });
  };
}
const snapshots = new Map();
const seeded = (opts, settings = {}) => [seedInit, { seed: String(seedJournal), opts, settings, snapshot: snapshots.get(JSON.stringify(opts)) ?? null }];

/**
 * Seeds once in a bare page and keeps the store's snapshot, so that every later load of either
 * side imports the same store instead of writing it again (10,000 pages take a minute to write).
 * Only the seeds of the wanted sections are written.
 */
export async function prepareSeeds(browser, bare, wanted = () => true) {
  const seeds = [['pins', PIN_SEED], ['memory', MEMORY_SEED], ['phone', PHONE_SEED]].filter(([name]) => wanted(name));
  for (const [, opts] of seeds) {
    const key = JSON.stringify(opts);
    if (snapshots.has(key)) continue;
    const s = await freshPage(browser, { init: [seeded(opts)] });
    try {
      await s.page.goto(`${bare.url}/memory.html`);
      await s.page.locator('button.open').waitFor();
      snapshots.set(key, await s.page.evaluate(async () => JSON.stringify(await window.__mockCall('__demo_export'))));
    } finally {
      await s.close();
    }
  }
}

/** Clicks `button` and answers the ms until `done` holds and a frame is drawn; both are selectors or predicates' text. */
const clickToDrawn = (page, button, done) =>
  page.evaluate(
    async ([b, d]) => {
      const el = document.querySelector(b);
      if (!el) throw new Error(`no ${b}`);
      // eslint-disable-next-line no-eval
      const pred = (0, eval)(d);
      const t0 = performance.now();
      el.click();
      return (await window.__when(pred)) - t0;
    },
    [button, String(done)],
  );

const EDITOR = '.tiptap-editor[contenteditable="true"]';

// ---- the pins panel: 2,000 pins across 200 trails

const PIN_SEED = { pages: 400, days: 400, trails: 200, pins: 2000 };
const FIRST_GROUP_ROWS = "document.querySelector('.pins-panel .group')?.querySelectorAll('.pin-row') ?? []";

/** Drags the first row of the list onto its fourth and answers the ms from the drop to the new order drawn. */
async function dragReorder(page, rowsExpr, rowSel) {
  const ids = await page.evaluate((e) => {
    // eslint-disable-next-line no-eval
    return [...(0, eval)(e)].map((r) => r.dataset.pinId);
  }, rowsExpr);
  if (ids.length < 4) throw new Error(`only ${ids.length} rows to reorder`);
  await page.evaluate(
    ([e, id]) => {
      window.addEventListener('drop', () => (window.__dropAt = performance.now()), { capture: true, once: true });
      // eslint-disable-next-line no-eval
      window.__reordered = window.__when(() => (0, eval)(e)[2]?.dataset.pinId === id).then((t) => t - window.__dropAt);
    },
    [rowsExpr, ids[0]],
  );
  await page.locator(`${rowSel}[data-pin-id="${ids[0]}"]`).dragTo(page.locator(`${rowSel}[data-pin-id="${ids[3]}"]`));
  return bounded(page.evaluate(() => window.__reordered), WAIT_MS, 'the reorder');
}

async function pinsOwn(browser, app) {
  const s = await freshPage(browser, { viewport: { width: 1400, height: 900 }, init: [seeded(PIN_SEED)] });
  try {
    await s.page.goto(app.url);
    await s.page.locator(EDITOR).waitFor();
    const open = await clickToDrawn(s.page, '.pins-chip', "() => document.querySelector('.pins-panel .pin-row')");
    // the rows past the first screen follow a frame later: the bare list gets every row drawn
    await s.page.waitForFunction(() => !document.querySelector('.pins-panel .rows[aria-busy="true"]'));
    const titles = await s.page.$$eval('.pins-panel .pin-row .pin-title', (rs) => rs.map((r) => r.textContent.trim()));
    const drag = await dragReorder(s.page, FIRST_GROUP_ROWS, '.pins-panel .pin-row');
    if (s.page.errors.length) throw new Error(`pins panel: ${s.page.errors[0]}`);
    return { open, drag, titles };
  } finally {
    await s.close();
  }
}

async function pinsBare(browser, bare, titles) {
  const init = [seeded(PIN_SEED), [(list) => (window.__bareTitles = list), titles]];
  const s = await freshPage(browser, { viewport: { width: 1400, height: 900 }, init });
  try {
    await s.page.goto(`${bare.url}/pins.html`);
    await s.page.locator('button.open').waitFor();
    const open = await clickToDrawn(s.page, 'button.open', "() => document.querySelector('.bare-pin')");
    const n = await s.page.locator('.bare-pin').count();
    if (n !== titles.length) throw new Error(`the bare list shows ${n} rows, the panel ${titles.length}`);
    const drag = await dragReorder(s.page, "document.querySelectorAll('.bare-pin')", '.bare-pin');
    return { open, drag };
  } finally {
    await s.close();
  }
}

export async function pinsPanel(browser, app, bare) {
  const warm = await pinsOwn(browser, app);
  await pinsBare(browser, bare, warm.titles);
  const own = [];
  const base = [];
  for (let i = 0; i < RUNS; i++) {
    base.push(await pinsBare(browser, bare, warm.titles));
    own.push(await pinsOwn(browser, app));
  }
  console.log(`pins panel: ${PIN_SEED.pins} pins across ${PIN_SEED.trails} trails, ${warm.titles.length} rows drawn; median of ${RUNS}`);
  ratio('pins panel first paint', median(own.map((r) => r.open)), median(base.map((r) => r.open)), 2);
  ratio('pins panel drag reorder', median(own.map((r) => r.drag)), median(base.map((r) => r.drag)), 2);
}

// ---- the memory view: 10,000 pages and 2,000 pins

const MEMORY_SEED = { pages: 10000, days: 3650, trails: 50, pins: 2000 };
const WORD = JOURNAL.rareWord;
const ONLY_RESULTS = (cards) => `() => { const c = document.querySelectorAll('${cards}'); return c.length > 0 && [...c].every((x) => x.textContent.includes('${WORD}')); }`;

/** Types `word` into the search box and answers the ms from its search_pages call (and from the key) to the results drawn. */
async function searchOwn(page) {
  return page.evaluate(
    async ([word, d]) => {
      const box = document.querySelector('.mem-search');
      const before = (window.__sent.search_pages ?? []).length;
      const typed = performance.now();
      box.value = word;
      box.dispatchEvent(new Event('input', { bubbles: true }));
      // eslint-disable-next-line no-eval
      const t = await window.__when((0, eval)(d));
      const sent = window.__sent.search_pages?.[before];
      if (sent === undefined) throw new Error('search_pages was not called');
      return { call: t - sent, typed: t - typed };
    },
    [WORD, ONLY_RESULTS('.memory-view .thread-card')],
  );
}

async function memoryOwn(browser, app, { frames = false } = {}) {
  const s = await freshPage(browser, { viewport: { width: 1400, height: 900 }, init: [seeded(MEMORY_SEED)] });
  try {
    await s.page.goto(app.url);
    await s.page.locator(EDITOR).waitFor();
    const open = await clickToDrawn(
      s.page,
      'button[aria-label="open memory"]',
      "() => document.querySelector('.memory-view .mem-count') && document.querySelector('.memory-view .tm-day, .memory-view .thread-card, .memory-view .mem-empty')",
    );
    await s.page.keyboard.press('1');
    await s.page.locator('.memory-view .thread-card').first().waitFor();
    const search = await searchOwn(s.page);
    let scroll = null;
    if (frames) {
      await s.page.locator('.mem-search').fill('');
      // the whole pool, not only the view's own "this month"
      await s.page.locator('.mem-pills .mem-link', { hasText: 'show everything' }).click();
      await s.page.waitForFunction(() => document.querySelectorAll('.memory-view .thread-card').length >= 100);
      scroll = await scrollFrames(browser, s.page, '.memory-view .mem-content', '.memory-view .thread-card');
    }
    if (s.page.errors.length) throw new Error(`memory view: ${s.page.errors[0]}`);
    return { open, search, scroll };
  } finally {
    await s.close();
  }
}

async function memoryBare(browser, bare) {
  const s = await freshPage(browser, { viewport: { width: 1400, height: 900 }, init: [seeded(MEMORY_SEED)] });
  try {
    await s.page.goto(`${bare.url}/memory.html`);
    await s.page.locator('button.open').waitFor();
    const open = await clickToDrawn(s.page, 'button.open', "() => document.querySelectorAll('.bare-card').length >= 100");
    const search = await s.page.evaluate(
      async ([word, d]) => {
        const t0 = performance.now();
        void window.__bare.search(word);
        // eslint-disable-next-line no-eval
        return (await window.__when((0, eval)(d))) - t0;
      },
      [WORD, ONLY_RESULTS('.bare-card')],
    );
    return { open, search };
  } finally {
    await s.close();
  }
}

export async function memoryView(browser, app, bare) {
  // the first load of the view also scrolls its pool under the trace, and counts as a round
  const first = await memoryOwn(browser, app, { frames: true });
  console.log(`memory view: ${MEMORY_SEED.pages} pages, ${MEMORY_SEED.pins} pins`);
  const own = [first];
  const base = [await memoryBare(browser, bare)];
  const runs = FEW;
  for (let i = 1; i < runs; i++) {
    base.push(await memoryBare(browser, bare));
    own.push(await memoryOwn(browser, app));
  }
  console.log(`  median of ${runs}; the search figure counts from the view's search_pages call (the view waits 200 ms after the last key first); from the key: ${ms(median(own.map((r) => r.search.typed)))}`);
  ratio('memory view first paint', median(own.map((r) => r.open)), median(base.map((r) => r.open)), 2);
  ratio('memory view first search result', median(own.map((r) => r.search.call)), median(base.map((r) => r.search)), 2);
  const f = first.scroll;
  console.log(`  pool scroll: ${f.frames} frames over ${f.pages} pages read; main-thread work per frame p50 ${ms(f.p50)}, max ${ms(f.max)}`);
  figure('memory pool scroll frame p95', f.p95, { below: 16, unit: 'ms' });
}

// ---- the phone layout against the desktop layout, 1,000 pages, 4x slower CPU

const PHONE_SEED = { pages: JOURNAL.pages, days: JOURNAL.days, trails: JOURNAL.trails, pins: JOURNAL.pins };
const LAYOUTS = {
  phone: {
    viewport: { width: 390, height: 844 },
    contextOptions: { isMobile: true, hasTouch: true },
    page: '.phone-page[data-page-id] .tiptap-editor',
    memoryButton: '.tab-bar button:nth-child(2)',
    memory: "() => document.querySelector('.phone-memory .page-row')",
  },
  desktop: {
    viewport: { width: 1100, height: 760 },
    contextOptions: {},
    page: '.page-view[data-page-id] .tiptap-editor',
    memoryButton: 'button[aria-label="open memory"]',
    memory: "() => document.querySelector('.memory-view .mem-count') && document.querySelector('.memory-view .tm-day, .memory-view .thread-card, .memory-view .mem-empty')",
  },
};

async function layoutOnce(browser, app, name) {
  const l = LAYOUTS[name];
  const init = [seeded(PHONE_SEED), [(sel) => (window.__pageShown = window.__when(() => document.querySelector(sel))), l.page]];
  const s = await freshPage(browser, { viewport: l.viewport, contextOptions: l.contextOptions, init });
  try {
    const cdp = await s.context.newCDPSession(s.page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
    await s.page.goto(app.url);
    const pageAt = await bounded(s.page.evaluate(() => window.__pageShown), WAIT_MS, `${name} page screen`);
    // the seed is the benchmark's, not the layout's: its time is left out
    const seed = await s.page.evaluate(() => {
      const at = (n) => performance.getEntriesByName(n)[0]?.startTime ?? 0;
      return at('velbrin-seeded') - at('velbrin-seed-start');
    });
    await s.page.locator(l.memoryButton).waitFor();
    const memory = await clickToDrawn(s.page, l.memoryButton, l.memory);
    if (s.page.errors.length) throw new Error(`${name} layout: ${s.page.errors[0]}`);
    return { page: pageAt - seed, memory };
  } finally {
    await s.close();
  }
}

export async function phoneLayout(browser, app) {
  const r = { phone: [], desktop: [] };
  const runs = FEW;
  for (let i = 0; i < runs; i++) {
    r.desktop.push(await layoutOnce(browser, app, 'desktop'));
    r.phone.push(await layoutOnce(browser, app, 'phone'));
  }
  console.log(`phone layout at 390x844 against the desktop layout at 1100x760, ${PHONE_SEED.pages} pages, CPU 4x slower; median of ${runs}`);
  console.log('  (the page screen counts from the start of the page load, less the time of the seed, which only the benchmark runs)');
  const m = (side, k) => median(r[side].map((x) => x[k]));
  console.log(`  phone page screen first paint: phone ${ms(m('phone', 'page'))}  desktop ${ms(m('desktop', 'page'))}`);
  figure('phone page screen first paint ratio', m('phone', 'page') / m('desktop', 'page'), { max: 1.3 });
  console.log(`  phone memory screen first paint: phone ${ms(m('phone', 'memory'))}  desktop ${ms(m('desktop', 'memory'))}`);
  figure('phone memory screen first paint ratio', m('phone', 'memory') / m('desktop', 'memory'), { max: 1.3 });
}

