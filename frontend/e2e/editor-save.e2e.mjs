// Saving: one save 1000 ms after the last change, carrying the document shown; failed saves
// kept and retried after 2, 5, 10 and then every 30 s, also for a page that was left.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser } from './browser.mjs';
import { openEditor, run, saves } from './editorHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const texts = (json) => {
  const out = [];
  const walk = (n) => {
    if (n.text) out.push(n.text);
    (n.content ?? []).forEach(walk);
  };
  walk(JSON.parse(json));
  return out.join('');
};

test('typing gives exactly one save 1000 ms after the last key, with the document shown', async () => {
  const page = await openEditor(browser);
  await page.locator('.tiptap-editor').click();
  for (const ch of 'hello') {
    await page.keyboard.type(ch);
    await run(page, 600); // a burst: every key restarts the wait
  }
  assert.equal((await saves(page)).length, 0);
  await run(page, 399);
  assert.equal((await saves(page)).length, 0);
  await run(page, 1);
  const list = await saves(page);
  assert.equal(list.length, 1);
  const doc = JSON.parse(list[0].contentJson);
  assert.equal(texts(list[0].contentJson), await page.locator('.tiptap-editor').innerText());
  assert.equal(list[0].pageId, 'today');
  assert.equal(list[0].yjsState, null);
  assert.equal(doc.type, 'doc');
  // the loaded page's first paragraph got the id derived from the page id and its place
  assert.match(doc.content[0].attrs.blockId, /^d[0-9a-z]+$/);
  await run(page, 60_000);
  assert.equal((await saves(page)).length, 1, 'nothing more to save');

  // typing a letter and deleting it again before the wait ends sends nothing
  await page.keyboard.type('x');
  await page.keyboard.press('Backspace');
  await run(page, 2000);
  assert.equal((await saves(page)).length, 1);
  assert.deepEqual(page.errors, []);
});

test('right after the page opens, a change undone sends nothing and a change kept is saved', async () => {
  // the clock is paused as the page opens: the text of the loaded page is not made yet
  const page = await openEditor(browser, { content: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'kept as it was' }] }] }) });
  await page.locator('.tiptap-editor p').first().click();
  await page.keyboard.press('End');
  await page.keyboard.type('x');
  await page.keyboard.press('Backspace');
  await run(page, 2000);
  assert.equal((await saves(page)).length, 0, 'the page as it was loaded is not saved again');
  await page.keyboard.type('y');
  await run(page, 1000);
  const list = await saves(page);
  assert.equal(list.length, 1);
  assert.equal(texts(list[0].contentJson), 'kept as it wasy');
  assert.deepEqual(page.errors, []);
});

test('a failing save shows the alert and is retried after 2, 5, 10 and 30 s until it succeeds', async () => {
  const page = await openEditor(browser, { failSaves: 5 });
  await page.locator('.tiptap-editor').click();
  await page.keyboard.type('kept');
  await run(page, 1000);
  const alert = page.getByRole('alert');
  assert.equal(await alert.innerText(), 'not saved yet — trying again. your writing is still here.');
  for (const wait of [2000, 5000, 10000, 30000, 30000]) {
    const before = (await saves(page)).length;
    await run(page, wait - 1);
    assert.equal((await saves(page)).length, before, `no retry before ${wait} ms`);
    await run(page, 1);
    assert.equal((await saves(page)).length, before + 1, `a retry at ${wait} ms`);
  }
  const list = await saves(page);
  assert.deepEqual(list.map((s) => s.ok), [false, false, false, false, false, true]);
  assert.equal(texts(list[5].contentJson), 'kept');
  assert.equal(await alert.count(), 0, 'the alert goes with the first success');
  await run(page, 60_000);
  assert.equal((await saves(page)).length, 6);
});

test('a page left while its save fails keeps being retried', async () => {
  const page = await openEditor(browser, { failSaves: 3 });
  await page.locator('.tiptap-editor').click();
  await page.keyboard.type('first page');
  await run(page, 1000); // fails once
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('velbrin:nav-create')));
  await run(page, 100); // the switch saves the page it leaves: fails again
  await page.waitForFunction(() => document.querySelector('.page-view')?.dataset.pageId === 'page2');
  await run(page, 100);
  let list = await saves(page);
  assert.ok(list.length >= 2 && list.every((s) => s.pageId === 'today' && !s.ok), JSON.stringify(list.map((s) => [s.pageId, s.ok])));
  await run(page, 30_000);
  await run(page, 30_000);
  list = await saves(page);
  const last = list[list.length - 1];
  assert.equal(last.pageId, 'today');
  assert.equal(last.ok, true);
  assert.equal(texts(last.contentJson), 'first page');
  assert.equal(await page.getByRole('alert').count(), 0);
  assert.equal(await page.locator('.tiptap-editor').innerText().then((t) => t.trim()), '', 'the new page is shown');
});
