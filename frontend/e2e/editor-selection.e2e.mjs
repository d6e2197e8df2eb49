// A range selected while the editor does not have the focus is its selection once the focus
// arrives, and a modal closed over the editor gives the focus back without disturbing where the
// writer or the closer left the selection.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser } from './browser.mjs';
import { openEditor, run } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const TEXT = 'keep this word here';
const content = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: TEXT }] }] });

/** Offsets into the first paragraph's text (ProseMirror positions are one more). */
const WORD = [10, 14];

/** The editor's own API in the page. */
const ed = () => document.querySelector('.tiptap-editor').editor;

/** Sets the page's selection over [from, to) of the first paragraph's text. */
function pageRange([from, to]) {
  const text = document.querySelector('.tiptap-editor p').firstChild;
  const range = document.createRange();
  range.setStart(text, from);
  range.setEnd(text, to);
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
}

/** Drags the mouse over [from, to) of the first paragraph's text. */
async function drag(page, span) {
  const box = await page.evaluate(([from, to]) => {
    const text = document.querySelector('.tiptap-editor p').firstChild;
    const at = (i) => {
      const r = document.createRange();
      r.setStart(text, i);
      r.setEnd(text, i);
      const b = r.getBoundingClientRect();
      return { x: b.left, y: b.top + b.height / 2 };
    };
    return [at(from), at(to)];
  }, span);
  await page.mouse.move(box[0].x + 1, box[0].y);
  await page.mouse.down();
  await page.mouse.move(box[1].x - 1, box[1].y, { steps: 6 });
  await page.mouse.up();
}

/** The editor focused with its own selection over WORD. */
async function selectWord(page) {
  await page.evaluate(([from, to]) => {
    const e = document.querySelector('.tiptap-editor').editor;
    e.commands.focus();
    e.commands.setTextSelection({ from: from + 1, to: to + 1 });
  }, WORD);
  await run(page, 50);
}

// [how the selection is made and the focus given, the paragraph after typing "W" once the editor has the focus]
const CASES = [
  ['a range set on the page with the focus nowhere', async (page) => {
    await page.evaluate(() => document.activeElement?.blur?.());
    await page.evaluate(pageRange, WORD);
  }, 'keep this W here'],
  ['a range set on the page while the what-matters field has the focus', async (page) => {
    await page.locator('input.what-matters').focus();
    await page.evaluate(pageRange, WORD);
  }, 'keep this W here'],
  ['the command API while the focus is away, an older range still on the page', async (page) => {
    await page.evaluate(pageRange, [0, 4]);
    await run(page, 50);
    await page.evaluate(() => document.activeElement?.blur?.());
    await page.evaluate(([from, to]) => document.querySelector('.tiptap-editor').editor.commands.setTextSelection({ from: from + 1, to: to + 1 }), WORD);
    await page.evaluate(() => document.querySelector('.tiptap-editor').focus());
  }, 'keep this W here'],
  ['a mouse drag while the what-matters field has the focus', async (page) => {
    await page.locator('input.what-matters').focus();
    await drag(page, [5, 14]);
  }, 'keep W here'],
  ['a mouse drag over the page while it cannot be written, then the focus once it can', async (page) => {
    await page.evaluate(() => document.activeElement?.blur?.());
    await page.evaluate(() => document.querySelector('.tiptap-editor').editor.setEditable(false, false));
    await drag(page, WORD);
    await page.evaluate(() => document.querySelector('.tiptap-editor').editor.setEditable(true, false));
    await page.evaluate(() => document.querySelector('.tiptap-editor').focus());
  }, 'keep this W here'],
  ['a picture preview opened over the selection and closed with Escape', async (page) => {
    await selectWord(page);
    await page.evaluate(() => document.querySelector('.tiptap-editor p').dispatchEvent(new CustomEvent('velbrin-image-preview', { bubbles: true, detail: { src: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' } })));
    await page.locator('.modal .image-preview-modal').waitFor();
    await run(page, 50);
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.modal')), true, 'the modal takes the focus');
    await page.keyboard.press('Escape');
  }, 'keep this W here'],
  // the settings put the caret at the page's end when they close
  ['the settings opened by their key over the selection and closed with Escape', async (page) => {
    await selectWord(page);
    await page.keyboard.press('Control+,');
    await page.locator('.modal').waitFor();
    await run(page, 50);
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('.modal')), true, 'the modal takes the focus');
    await page.keyboard.press('Escape');
  }, `${TEXT}W`],
];

test('a selection made before the editor has the focus is kept, and a closed modal gives the focus back', async () => {
  const failures = [];
  for (const [name, makeAndFocus, expected] of CASES) {
    const page = await openEditor(browser, { content });
    await makeAndFocus(page);
    await run(page, 50);
    await page.locator('.modal').waitFor({ state: 'detached' });
    const focused = await page.evaluate(() => !!document.activeElement?.closest('.tiptap-editor'));
    if (!focused) failures.push(`${name}: the focus is on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    await page.keyboard.type('W');
    await run(page, 50);
    const got = await page.locator('.tiptap-editor p').first().innerText();
    if (got !== expected) failures.push(`${name}: ${JSON.stringify(got)}`);
    if (page.errors.length) failures.push(`${name}: ${page.errors.join('; ')}`);
    await page.context().close();
  }
  assert.deepEqual(failures, []);
});
