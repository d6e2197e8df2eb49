// The keyboard rules around blocks, as a table run in the browser: a document, where the caret
// goes, the keys, and the saved document's shape (ids left out) afterwards.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser } from './browser.mjs';
import { openEditor, run, saves, settle } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const t = (text) => (text ? [{ type: 'text', text }] : undefined);
const p = (text) => ({ type: 'paragraph', ...(text ? { content: t(text) } : {}) });
const li = (marker, ...content) => ({ type: 'listItem', attrs: { marker, checked: false }, content });
const list = (...items) => ({ type: 'list', content: items });
const doc = (...content) => JSON.stringify({ type: 'doc', content });

/** A compact form of a document: type[marker](children) with text in quotes. */
function shape(n) {
  if (n.type === 'text') return JSON.stringify(n.text);
  const tag = n.type === 'listItem' ? `${n.attrs.marker}${n.attrs.checked ? '✓' : ''}` : n.type === 'decisionBlock' ? `decision:${n.attrs.blockState}` : n.type;
  const kids = (n.content ?? []).map(shape).join(' ');
  return kids ? `${tag}(${kids})` : tag;
}

// [name, document, selector of the element holding the caret, 'start'|'end', keys, typed text, shape]
const CASES = [
  ['Tab in a paragraph changes nothing', doc(p('a')), 'p', 'end', ['Tab'], 'z', 'doc(paragraph("az"))'],
  ['Enter splits a task item, copying its marker', doc(list({ ...li('task', p('ab')), attrs: { marker: 'task', checked: false } })), 'li p', 'end', ['ArrowLeft', 'Enter'], 'z', 'doc(list(task(paragraph("a")) task(paragraph("zb"))) paragraph)'],
  ['Enter on an empty last item of a top-level list adds another', doc(list(li('bullet', p('a')), li('bullet', p()))), 'li:nth-child(2) p', 'end', ['Enter'], 'z', 'doc(list(bullet(paragraph("a")) bullet(paragraph) bullet(paragraph("z"))) paragraph)'],
  ['Escape leaves a list, dropping the empty item', doc(list(li('bullet', p('a')), li('bullet', p()))), 'li:nth-child(2) p', 'end', ['Escape'], 'z', 'doc(list(bullet(paragraph("a"))) paragraph("z"))'],
  ['Backspace in an empty second item deletes it', doc(list(li('bullet', p('a')), li('bullet', p()))), 'li:nth-child(2) p', 'end', ['Backspace'], 'z', 'doc(list(bullet(paragraph("az"))) paragraph)'],
  ['Tab indents an item under the one before', doc(list(li('bullet', p('a')), li('bullet', p('b')))), 'li:nth-child(2) p', 'end', ['Tab'], '', 'doc(list(bullet(paragraph("a") list(bullet(paragraph("b"))))) paragraph)'],
  ['Alt-ArrowDown on the last item does nothing', doc(list(li('bullet', p('a')), li('bullet', p('b')))), 'li:nth-child(2) p', 'end', ['Alt+ArrowDown'], 'z', 'doc(list(bullet(paragraph("a")) bullet(paragraph("bz"))) paragraph)'],
  ['Alt-ArrowDown moves the first item down', doc(list(li('bullet', p('a')), li('bullet', p('b')))), 'li:nth-child(1) p', 'end', ['Alt+ArrowDown'], 'z', 'doc(list(bullet(paragraph("b")) bullet(paragraph("az"))) paragraph)'],
  ['Enter on an empty last line of a blockquote leaves it', doc({ type: 'blockquote', content: [p('a'), p()] }, p('x')), 'blockquote p:nth-child(2)', 'end', ['Enter'], 'z', 'doc(blockquote(paragraph("a")) paragraph("z") paragraph("x"))'],
  ['ArrowDown at the end of a blockquote goes below it', doc({ type: 'blockquote', content: [p('a')] }), 'blockquote p', 'end', ['ArrowDown'], 'z', 'doc(blockquote(paragraph("a")) paragraph("z"))'],
  ['Escape in a code block goes below it', doc({ type: 'codeBlock', content: t('let a') }), 'pre', 'end', ['Escape'], 'z', 'doc(codeBlock("let a") paragraph("z"))'],
  ['Mod-Enter supersedes a decision', doc({ type: 'decisionBlock', content: [p('x'), p('y'), p('w')] }), '.decision-block p:nth-child(2)', 'end', ['Control+Enter'], '', 'doc(decision:superseded(paragraph("x") paragraph("y") paragraph("w")) paragraph)'],
  ['Enter in an empty decision slot moves to the next slot', doc({ type: 'decisionBlock', content: [p('x'), p(), p()] }), '.decision-block p:nth-child(2)', 'end', ['Enter'], 'z', 'doc(decision:standing(paragraph("x") paragraph paragraph("z")) paragraph)'],
  ['Enter in a question moves to its answer', doc({ type: 'qaBlock', content: [{ type: 'qaPair', content: [p('q'), p()] }] }), '.qa-pair p:nth-child(1)', 'end', ['Enter'], 'z', 'doc(qaBlock(qaPair(paragraph("q") paragraph("z"))) paragraph)'],
  ['Enter in an answer starts a new pair', doc({ type: 'qaBlock', content: [{ type: 'qaPair', content: [p('q'), p('a')] }] }), '.qa-pair p:nth-child(2)', 'end', ['Enter'], 'z', 'doc(qaBlock(qaPair(paragraph("q") paragraph("a")) qaPair(paragraph("z") paragraph)) paragraph)'],
  ['Typing "[x] " makes a checked task item', doc(p()), 'p', 'end', [], '[x] z', 'doc(list(task✓(paragraph("z"))) paragraph)'],
];

test('keyboard rules per container kind', async () => {
  const page = await openEditor(browser);
  const failures = [];
  for (const [name, content, selector, where, keys, typed, expected] of CASES) {
    await page.evaluate(() => (window.__saves = []));
    // load the case's document through a sync reload of today's page
    await page.evaluate(async (c) => {
      const r = await window.__DEMO_INVOKE__('get_page', { pageId: 'today' });
      r.page.content_json = c;
    }, content);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('velbrin:sync-joined')));
    await run(page, 100);
    const target = page.locator(`.tiptap-editor ${selector}`).first();
    await target.click();
    await page.keyboard.press(where === 'end' ? 'End' : 'Home');
    await settle();
    for (const k of keys) await page.keyboard.press(k);
    if (typed) await page.keyboard.type(typed);
    await run(page, 30);
    await run(page, 1000);
    const list = await saves(page);
    const got = list.length ? shape(JSON.parse(list[list.length - 1].contentJson)) : '(no save)';
    const focused = await page.evaluate(() => document.activeElement?.closest('.tiptap-editor') !== null);
    if (got !== expected || !focused) failures.push(`${name}:\n   got      ${got}${focused ? '' : ' (focus left the editor)'}\n   expected ${expected}`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('ArrowUp at the start of a list enters its title slot; Enter there returns to the first item', { todo: 'the slot does not take the focus yet' }, async () => {
  const page = await openEditor(browser, { content: doc(list(li('bullet', p('a')))) });
  await page.locator('.tiptap-editor li p').click();
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowLeft');
  await settle(); // the editor reads the moved caret from the page's selection event
  await page.keyboard.press('ArrowUp');
  await run(page, 50);
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'board-title-slot');
  await page.keyboard.type('todo');
  await page.keyboard.press('Enter');
  await page.keyboard.type('z');
  await run(page, 1000);
  const last = (await saves(page)).at(-1);
  const d = JSON.parse(last.contentJson);
  assert.equal(d.content[0].attrs.blockTitle, 'todo');
  assert.equal(shape(d), 'doc(list(bullet(paragraph("za"))) paragraph)');
  assert.equal(await page.locator('.block-type-chip').first().innerText(), 'list');
});
