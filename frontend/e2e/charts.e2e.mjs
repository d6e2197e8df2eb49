// Charts in the browser: the builder's three forms each draw a picture (mermaid at the strict
// level) and save a chart block, a hostile label draws as text, the block's resize handle stops at
// its bounds, and a click opens the builder on the chart (never on a read-only page).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { scriptedPages, run, saves, settle, axeOnClock } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const p = (text) => ({ type: 'paragraph', ...(text ? { content: [{ type: 'text', text }] } : {}) });
const doc = (...content) => JSON.stringify({ type: 'doc', content });
const flowSource = { direction: 'TB', nodes: [{ id: 'a', label: 'start', shape: 'rect' }, { id: 'b', label: 'end', shape: 'circle' }], edges: [{ from: 'a', to: 'b', label: '' }] };
const chart = (attrs) => ({ type: 'chart', attrs: { kind: 'flowchart', source: flowSource, ...attrs } });

async function open(seed = {}) {
  const page = await openPage(browser, { ownContext: true, init: [[scriptedPages, seed], [(closed) => {
    if (!closed) return;
    const base = window.__DEMO_INVOKE__;
    window.__DEMO_INVOKE__ = async (cmd, args) => {
      const r = await base(cmd, args);
      if (cmd === 'get_or_create_today') r.page.is_open = false;
      return r;
    };
  }, !!seed.closed]] });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator(seed.closed ? '.tiptap-editor' : '.tiptap-editor[contenteditable="true"]').waitFor();
  await page.clock.pauseAt(Date.now() + 60_000);
  return page;
}

/** Moves the page clock until `selector` exists (mermaid draws in its own time). */
async function until(page, selector, what) {
  for (let i = 0; i < 200; i++) {
    if (await page.locator(selector).count()) return;
    await run(page, 50);
  }
  assert.fail(`${what}: ${selector} never appeared`);
}

/** The accessibility check of one part of the page. */
const axe = (page, selector) => axeOnClock(page, selector);

async function lastSaved(page) {
  await run(page, 1200);
  const list = await saves(page);
  return list.length ? JSON.parse(list.at(-1).contentJson) : null;
}

async function openBuilderFromSlash(page) {
  await page.locator('.tiptap-editor p').first().click();
  await run(page, 250);
  await page.keyboard.type('/chart');
  await run(page, 50);
  await page.keyboard.press('Enter');
  await until(page, '.chart-builder', 'the "/" chart item');
}

// [kind's button, how the form is filled, what the saved source holds]
const FORMS = [
  ['flowchart', async (page) => {
    const labels = page.locator('.chart-builder input[aria-label="node label"]');
    await labels.nth(0).fill('wake');
    await labels.nth(1).fill('write');
    await page.locator('.chart-builder button[title="diamond"]').first().click();
  }, (s) => s.nodes.map((n) => `${n.label}:${n.shape}`).join(' ') === 'wake:diamond write:rect' && s.edges.length === 1],
  ['mind map', async (page) => {
    await page.getByPlaceholder('the centre').fill('garden');
    await page.locator('.chart-builder input[aria-label="branch"]').first().fill('soil');
  }, (s) => s.central === 'garden' && s.branches[0].label === 'soil'],
  ['timeline', async (page) => {
    await page.locator('.chart-builder input[aria-label="date"]').nth(0).fill('may');
    await page.locator('.chart-builder input[aria-label="event"]').nth(0).fill('sowed');
    await page.locator('.chart-builder input[aria-label="date"]').nth(1).fill('june');
    await page.locator('.chart-builder button[title="regular (click to make milestone)"]').nth(1).click();
  }, (s) => s.events.map((e) => `${e.date}:${e.kind}`).join(' ') === 'may:event june:milestone'],
];

test('each builder form draws a picture in its preview and saves a chart block that draws it too', async () => {
  const page = await open({ content: doc(p()) });
  const failures = [];
  for (const [kind, fill, holds] of FORMS) {
    await openBuilderFromSlash(page);
    await page.locator('.chart-builder [aria-label="chart kind"]').getByRole('radio', { name: kind }).or(page.locator('.chart-builder [aria-label="chart kind"] button', { hasText: kind })).first().click();
    await fill(page);
    await page.getByPlaceholder('title (optional)').fill(`my ${kind}`);
    await until(page, '.chart-preview svg', `${kind} preview`);
    const { violations } = await axe(page, '.chart-builder');
    for (const v of violations.filter((x) => x.impact === 'serious' || x.impact === 'critical')) failures.push(`${kind}: ${v.id}`);
    await page.locator('.chart-save').click();
    await run(page, 50);
    if (await page.locator('.chart-builder').count()) failures.push(`${kind}: the builder stayed open`);
    const saved = await lastSaved(page);
    const c = saved?.content.find((n) => n.type === 'chart' && n.attrs.blockTitle === `my ${kind}`);
    if (!c) failures.push(`${kind}: no chart saved`);
    else if (!holds(c.attrs.source)) failures.push(`${kind}: saved ${JSON.stringify(c.attrs.source)}`);
  }
  await until(page, '.tiptap-editor .chart-block:nth-of-type(1) .chart-render svg', 'the drawn block');
  assert.equal(await page.locator('.tiptap-editor .chart-block').count(), 3);
  await until(page, '.tiptap-editor .chart-block[data-kind="timeline"] .chart-render svg', 'the drawn timeline');
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('a hostile node label is drawn as text: no element of its own, nothing runs', async () => {
  const page = await open({ content: doc(p()) });
  await openBuilderFromSlash(page);
  await page.locator('.chart-builder input[aria-label="node label"]').nth(0).fill('<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>"quoted"');
  await until(page, '.chart-preview svg', 'the preview');
  await run(page, 200);
  assert.equal(await page.locator('.chart-preview img, .chart-preview script, .chart-preview foreignObject').count(), 0);
  assert.match(await page.locator('.chart-preview svg').textContent(), /quoted/);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('the builder: a kind switch starts that kind afresh, a timeline event without a date blocks saving, an edit keeps its place', async () => {
  const page = await open({ content: doc(chart({ blockTitle: 'plan' }), p('after')) });
  await until(page, '.tiptap-editor .chart-render svg', 'the drawn chart');
  await page.locator('.tiptap-editor .chart-render').click();
  await until(page, '.chart-builder', 'a click on the chart');
  assert.equal(await page.getByPlaceholder('title (optional)').inputValue(), 'plan');
  assert.deepEqual(await page.locator('.chart-builder input[aria-label="node label"]').evaluateAll((els) => els.map((e) => e.value)), ['start', 'end']);
  const kindButton = (name) => page.locator('.chart-builder [aria-label="chart kind"] button', { hasText: name }).first();
  await kindButton('timeline').click();
  await page.locator('.chart-builder input[aria-label="event"]').nth(0).fill('no date');
  assert.equal(await page.locator('.chart-save').isDisabled(), true);
  assert.equal(await page.getByText('every event needs a date').count(), 1);
  await page.locator('.chart-builder button[aria-label="remove event"]').nth(1).click();
  await page.locator('.chart-builder input[aria-label="date"]').nth(0).fill('today');
  assert.equal(await page.locator('.chart-save').isDisabled(), false);
  await kindButton('flowchart').click();
  assert.deepEqual(await page.locator('.chart-builder input[aria-label="node label"]').evaluateAll((els) => els.map((e) => e.value)), ['', '']);
  await page.locator('.chart-builder input[aria-label="node label"]').nth(0).fill('again');
  await page.locator('.chart-save').click();
  const saved = await lastSaved(page);
  assert.deepEqual(saved.content.map((n) => n.type), ['chart', 'paragraph']);
  assert.equal(saved.content[0].attrs.source.nodes[0].label, 'again');
  assert.equal(saved.content[0].attrs.blockTitle, 'plan');
});

test('the resize handle stops at the bounds and writes the size; a read-only page opens no builder', async () => {
  const page = await open({ content: doc(chart({ width: 480, height: 300 }), p('after')) });
  await until(page, '.tiptap-editor .chart-render svg', 'the drawn chart');
  const handle = page.locator('.tiptap-editor .chart-resize-handle');
  // [pointer movement, saved width and height]
  for (const [dx, dy, w, h] of [[-2000, -2000, 200, 120], [3000, 3000, 1200, 1200]]) {
    await page.locator('.tiptap-editor .chart-block').hover();
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + dx, box.y + dy, { steps: 4 });
    await page.mouse.up();
    await settle();
    const saved = await lastSaved(page);
    assert.deepEqual([saved.content[0].attrs.width, saved.content[0].attrs.height], [w, h], `${dx},${dy}`);
  }
  assert.equal(await page.locator('.chart-builder').count(), 0, 'the handle opened the builder');

  const closed = await open({ content: doc(chart({}), p('x')), closed: true });
  await until(closed, '.tiptap-editor .chart-render svg', 'the read-only chart');
  await closed.locator('.tiptap-editor .chart-render').click();
  await run(closed, 200);
  assert.equal(await closed.locator('.chart-builder').count(), 0);
  assert.equal(await closed.locator('.tiptap-editor .board-title-slot').first().isDisabled(), true);
});
