// A range selected on the page before the editor has the focus is the editor's selection once the
// focus arrives (on a writable page), so what is typed next replaces it.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser } from './browser.mjs';
import { openEditor, run, saves } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const content = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'keep this word here' }] }] });

test('a selection made before the focus survives it', async () => {
  const page = await openEditor(browser, { content });
  await page.evaluate(() => {
    document.activeElement?.blur?.();
    const text = document.querySelector('.tiptap-editor p').firstChild;
    const range = document.createRange();
    range.setStart(text, 10);
    range.setEnd(text, 14);
    const sel = getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    document.querySelector('.tiptap-editor').focus();
  });
  await run(page, 50);
  await page.keyboard.type('W');
  await run(page, 1200);
  assert.equal(JSON.parse((await saves(page)).at(-1).contentJson).content[0].content[0].text, 'keep this W here');
});
