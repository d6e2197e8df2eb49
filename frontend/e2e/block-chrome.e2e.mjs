// The block chrome drawn where it is used: a shell's title slot, chips and code header fields are
// live elements only in the blocks under the pointer, holding the caret or with the focus; every
// other block is plain flow content. What a person can do with them stays the same.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { sharedBrowser } from './browser.mjs';
import { openEditor, run, saves, axeOnClock } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const t = (text) => (text ? [{ type: 'text', text }] : undefined);
const p = (text) => ({ type: 'paragraph', ...(text ? { content: t(text) } : {}) });
const li = (marker, ...content) => ({ type: 'listItem', attrs: { marker, checked: false }, content });
const list = (title, ...items) => ({ type: 'list', attrs: { blockTitle: title }, content: items });
const code = (text, language = null) => ({ type: 'codeBlock', attrs: { language }, content: t(text) });
const decision = (...content) => ({ type: 'decisionBlock', content });
const table = (...rows) => ({ type: 'table', content: rows.map((r) => ({ type: 'tableRow', content: r.map((c) => ({ type: 'tableCell', content: [p(c)] })) })) });
const doc = (...content) => JSON.stringify({ type: 'doc', content });

/** A page of many containers of every kind, with paragraphs between them. */
const PAGE = doc(
  ...Array.from({ length: 8 }, (_, i) => [
    p(`paragraph ${i}`),
    list(i % 2 ? `list ${i}` : null, li('bullet', p(`item ${i}`))),
    code(`let v${i} = ${i}`, i % 3 ? 'js' : null),
    decision(p(`decide ${i}`), p('chose'), p('because')),
    table([`h${i}`, 'x']),
  ]).flat(),
  p('end'),
);

/** The index among the top-level shells of each shell holding live controls. */
const liveShells = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.tiptap-editor > .block-shell')].flatMap((s, i) =>
      s.querySelector('.board-title-slot, .block-type-chip, .code-block-lang, .code-copy, button.block-state-chip') ? [i] : [],
    ),
  );

/**
 * Elements of the page body that make a layer or a stacking context of their own, or shells placed
 * as positioned boxes, outside the shells in use.
 */
const layered = (page) =>
  page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('.tiptap-editor *')) {
      if (el.closest('.chrome-on')) continue;
      const s = getComputedStyle(el);
      const stacking = s.opacity !== '1' || s.transform !== 'none' || s.willChange !== 'auto' || s.filter !== 'none' || (s.position !== 'static' && s.zIndex !== 'auto');
      if (stacking || (el.classList.contains('block-shell') && s.position !== 'static')) out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
    }
    return [...new Set(out)];
  });

const center = async (page, selector) => {
  await page.locator(selector).scrollIntoViewIfNeeded();
  const b = await page.locator(selector).boundingBox();
  return [b.x + b.width / 2, b.y + Math.min(b.height / 2, 12)];
};

test('the chrome follows the pointer and the caret; every other block stays plain and makes no layer', async () => {
  const page = await openEditor(browser, { content: PAGE });
  await page.mouse.move(2, 2);
  await run(page, 50);
  const shells = await page.locator('.tiptap-editor > .block-shell').count();
  assert.equal(shells, 32);
  assert.ok((await liveShells(page)).length <= 1, 'at most the caret block is live at open');
  assert.deepEqual(await layered(page), []);

  // the pointer over a block brings its chrome; leaving it for another moves it along
  for (const i of [4, 10]) {
    await page.mouse.move(...(await center(page, `.tiptap-editor > .block-shell >> nth=${i}`)));
    await run(page, 20);
    const live = await liveShells(page);
    assert.ok(live.includes(i) && live.length <= 2, `pointer over ${i}: live ${live}`);
  }
  const hovered = page.locator('.tiptap-editor > .block-shell').nth(10);
  assert.equal(await hovered.locator('> .block-type-chip').innerText(), 'decision');
  assert.equal(await hovered.locator('> button.block-state-chip').getAttribute('aria-label'), 'decision standing. mark superseded');

  // the caret in a block keeps its chrome there when the pointer leaves the page
  await page.locator('.tiptap-editor > .block-shell').nth(15).locator('td p').first().click();
  await page.mouse.move(2, 2);
  await run(page, 50);
  assert.deepEqual(await liveShells(page), [15]);
  assert.equal(await page.locator('.tiptap-editor > .block-shell').nth(15).locator('> .block-type-chip').innerText(), 'table');
  await page.keyboard.press('Control+End');
  await run(page, 50);
  assert.deepEqual(await liveShells(page), []);
  assert.deepEqual(await layered(page), []);
  // at rest a code block still names its language and a decision its state, as text
  const rest = await page.evaluate(() => {
    const s = document.querySelectorAll('.tiptap-editor > .block-shell');
    return [getComputedStyle(s[1].querySelector('.code-block-header'), '::before').content, getComputedStyle(s[5].querySelector('.code-block-header'), '::before').content, getComputedStyle(s[2].querySelector('.board-title'), '::after').content];
  });
  assert.deepEqual(rest, ['"language?"', '"js"', '"standing"']);
  assert.deepEqual(page.errors, []);
});

test('keyboard users reach every control of a block: slot, language field, copy, type chip, state chip', async () => {
  const page = await openEditor(browser, { content: doc(p('x'), code('let a'), decision(p('d'), p('c'), p('b'))) });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.locator('.tiptap-editor > p').first().click();
  await run(page, 250);
  await page.keyboard.press('End');
  await run(page, 20);
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.className);
  const order = [];
  await page.keyboard.press('ArrowDown');
  await run(page, 50);
  order.push(await focused());
  // a title typed a while after entering the slot is committed as the Tab leaves it
  await run(page, 1100);
  await page.keyboard.type('T');
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    await run(page, 20);
    order.push(await focused());
  }
  assert.deepEqual(order, ['board-title-slot', 'code-block-lang code-lang', 'code-copy', 'block-type-chip']);
  // the language typed in the field is stored; the copy button and the chip work from the keyboard
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.type('py');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await run(page, 20);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'let a');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await run(page, 50);
  const rows = await page.locator('.block-sheet-rows .block-sheet-row').allInnerTexts();
  assert.ok(rows.some((r) => r.includes('convert')) && rows.some((r) => r.includes('delete')), `sheet rows: ${rows}`);
  await page.keyboard.press('Escape');
  await run(page, 50);

  // the decision: into its slot from the text, then to its chips
  await page.locator('.decision-block p').first().click();
  await run(page, 20);
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowUp');
  await run(page, 50);
  assert.equal(await focused(), 'board-title-slot');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'block-type-chip');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'decision standing. mark superseded');
  await page.keyboard.press('Enter');
  await run(page, 1200);
  const saved = JSON.parse((await saves(page)).at(-1).contentJson);
  assert.deepEqual([saved.content[1].attrs.blockTitle, saved.content[1].attrs.language, saved.content[2].attrs.blockState], ['T', 'py', 'superseded']);
  assert.deepEqual(page.errors, []);
});

/** The serious and critical accessibility findings in the editor. */
async function findings(page) {
  return (await axeOnClock(page, '.tiptap-editor')).violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id} at ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('the editor passes the accessibility rules with the chrome at rest and in use', async () => {
  const page = await openEditor(browser, { content: PAGE });
  await page.mouse.move(2, 2);
  await run(page, 50);
  assert.deepEqual(await findings(page), [], 'at rest');
  await page.locator('.tiptap-editor > .block-shell').nth(0).locator('li p').click();
  await page.mouse.move(...(await center(page, '.tiptap-editor > .block-shell >> nth=1')));
  await run(page, 50);
  assert.deepEqual(await liveShells(page), [0, 1]);
  assert.deepEqual(await findings(page), [], 'in use');
  assert.deepEqual(page.errors, []);
});

// The document stored after the same edits, as the editor stored it before its chrome was drawn on
// demand (VELBRIN_WRITE_STORED=1 writes it anew).
const STORED = new URL('./fixtures/block-chrome-stored.json', import.meta.url);

test('a document stored after the same edits is byte-identical to the one stored before', async () => {
  const page = await openEditor(browser, { content: PAGE });
  await page.locator('.tiptap-editor > .block-shell').nth(0).locator('li p').click();
  await run(page, 250);
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowUp');
  await run(page, 50);
  await page.keyboard.type('renamed');
  await page.keyboard.press('Enter');
  await page.keyboard.type('first ');
  await page.locator('.tiptap-editor > .block-shell').nth(1).hover();
  await page.locator('.tiptap-editor > .block-shell').nth(1).locator('.code-block-lang').fill('rust');
  await page.locator('.tiptap-editor > .block-shell').nth(2).hover();
  await page.locator('.tiptap-editor > .block-shell').nth(2).locator('> button.block-state-chip').click();
  await page.locator('.tiptap-editor > p').last().click();
  await page.keyboard.type(' done');
  await run(page, 1500);
  // Ids are new each run, and a state's day is the day the page clock stands at: both masked.
  const stored = (await saves(page)).at(-1).contentJson
    .replace(/"(blockId|pinId)":"[^"]*"/g, '"$1":"·"')
    .replace(/"blockStateAt":"\d{4}-\d{2}-\d{2}"/g, '"blockStateAt":"YYYY-MM-DD"');
  if (process.env.VELBRIN_WRITE_STORED) writeFileSync(STORED, stored);
  assert.equal(stored, readFileSync(STORED, 'utf8'));
  assert.deepEqual(page.errors, []);
});
