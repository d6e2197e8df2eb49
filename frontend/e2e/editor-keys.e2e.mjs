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
const recipe = (...content) => ({ type: 'recipeBlock', content });
const decision = (...content) => ({ type: 'decisionBlock', content });
const qa = (...pairs) => ({ type: 'qaBlock', content: pairs.map(([q, a]) => ({ type: 'qaPair', content: [p(q), p(a)] })) });
const code = (text) => ({ type: 'codeBlock', content: t(text) });

/** A compact form of a document: type[marker](children) with text in quotes. */
function shape(n) {
  if (n.type === 'text') return JSON.stringify(n.text);
  const tag = n.type === 'listItem' ? `${n.attrs.marker}${n.attrs.checked ? '✓' : ''}` : n.type === 'decisionBlock' ? `decision:${n.attrs.blockState}` : n.type;
  const titled = n.attrs?.blockTitle ? `${tag}[${n.attrs.blockTitle}]` : tag;
  const kids = (n.content ?? []).map(shape).join(' ');
  return kids ? `${titled}(${kids})` : titled;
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
  // title slots
  ['ArrowDown at the end of a paragraph enters the next block\'s title slot', doc(p('x'), list(li('bullet', p('a')))), 'p', 'end', ['ArrowDown'], 'T', 'doc(paragraph("x") list[T](bullet(paragraph("a"))) paragraph)'],
  ['ArrowUp in the first line of a code block enters its title slot', doc(p('x'), code('let a')), 'pre', 'end', ['ArrowUp'], 'T', 'doc(paragraph("x") codeBlock[T]("let a") paragraph)'],
  ['ArrowUp out of the slot of the first block inserts a paragraph above', doc(list(li('bullet', p('a')))), 'li p', 'start', ['ArrowUp', 'ArrowUp'], 'z', 'doc(paragraph("z") list(bullet(paragraph("a"))) paragraph)'],
  ['ArrowUp out of a slot goes to the end of the block above', doc(p('x'), { type: 'blockquote', content: [p('a')] }), 'blockquote p', 'start', ['ArrowUp', 'ArrowUp'], 'z', 'doc(paragraph("xz") blockquote(paragraph("a")) paragraph)'],
  ['ArrowDown from a slot goes to the start of the code', doc(p('x'), code('let a')), 'p', 'end', ['ArrowDown', 'ArrowDown'], 'z', 'doc(paragraph("x") codeBlock("zlet a") paragraph)'],
  ['Alt-ArrowUp in a slot moves the block up', doc(p('x'), { type: 'blockquote', content: [p('a')] }), 'blockquote p', 'start', ['ArrowUp', 'Alt+ArrowUp'], 'T', 'doc(blockquote[T](paragraph("a")) paragraph("x") paragraph)'],
  ['Backspace in the only empty line of an outline enters its slot and keeps it', doc(p('x'), { type: 'blockquote', content: [p()] }), 'blockquote p', 'start', ['Backspace'], 'T', 'doc(paragraph("x") blockquote[T](paragraph) paragraph)'],
  ['Backspace in an empty later line of an outline removes it', doc({ type: 'blockquote', content: [p('a'), p()] }), 'blockquote p:nth-child(2)', 'start', ['Backspace'], 'z', 'doc(blockquote(paragraph("az")) paragraph)'],
  // recipe and decision slots
  ['Enter in an empty recipe slot moves to the next slot', doc(recipe(p(), list(li('bullet', p())), p())), '.recipe-block > p', 'end', ['Enter'], 'z', 'doc(recipeBlock(paragraph list(bullet(paragraph("z"))) paragraph) paragraph)'],
  ['Enter in a recipe slot with text breaks the line', doc(recipe(p('g'), list(li('bullet', p('a'))), p())), '.recipe-block > p', 'end', ['Enter'], 'z', 'doc(recipeBlock(paragraph("g" hardBreak "z") list(bullet(paragraph("a"))) paragraph) paragraph)'],
  ['Enter in the empty last item of a recipe list drops it and moves to the result', doc(recipe(p('g'), list(li('bullet', p('a')), li('bullet', p())), p())), '.recipe-block li:nth-child(2) p', 'end', ['Enter'], 'z', 'doc(recipeBlock(paragraph("g") list(bullet(paragraph("a"))) paragraph("z")) paragraph)'],
  ['Enter in the empty last slot of a recipe leaves it', doc(recipe(p('g'), list(li('bullet', p('a'))), p()), p('x')), '.recipe-block > p:last-child', 'end', ['Enter'], 'z', 'doc(recipeBlock(paragraph("g") list(bullet(paragraph("a"))) paragraph) paragraph("z") paragraph("x"))'],
  ['Enter in the empty last item of a decision list moves to what was chosen', doc(decision(list(li('bullet', p('a')), li('bullet', p())), p(), p())), '.decision-block li:nth-child(2) p', 'end', ['Enter'], 'z', 'doc(decision:standing(list(bullet(paragraph("a"))) paragraph("z") paragraph) paragraph)'],
  ['Enter in a decision list item with text splits it', doc(decision(list(li('bullet', p('a'))), p(), p())), '.decision-block li p', 'end', ['Enter'], 'z', 'doc(decision:standing(list(bullet(paragraph("a")) bullet(paragraph("z"))) paragraph paragraph) paragraph)'],
  // q&a
  ['Backspace in the empty question of a later pair deletes the pair', doc(qa(['q', 'a'], ['', ''])), '.qa-pair:nth-child(2) p:nth-child(1)', 'start', ['Backspace'], 'z', 'doc(qaBlock(qaPair(paragraph("q") paragraph("az"))) paragraph)'],
  ['Backspace in the empty question of the only pair empties the block', doc(p('x'), qa(['', ''])), '.qa-pair p:nth-child(1)', 'start', ['Backspace'], 'z', 'doc(paragraph("x") paragraph("z") paragraph)'],
  ['Backspace in an empty answer goes to the end of its question', doc(qa(['q', ''])), '.qa-pair p:nth-child(2)', 'start', ['Backspace'], 'z', 'doc(qaBlock(qaPair(paragraph("qz") paragraph)) paragraph)'],
  ['Backspace in an empty answer of an empty first pair deletes the pair', doc(qa(['', ''], ['q', 'a'])), '.qa-pair p:nth-child(2)', 'start', ['Backspace'], 'z', 'doc(qaBlock(qaPair(paragraph("zq") paragraph("a"))) paragraph)'],
  ['Shift-Enter in a question breaks the line', doc(qa(['q', ''])), '.qa-pair p:nth-child(1)', 'end', ['Shift+Enter'], 'z', 'doc(qaBlock(qaPair(paragraph("q" hardBreak "z") paragraph)) paragraph)'],
  // moving blocks
  ['Alt-ArrowUp moves a paragraph above the block before it', doc({ type: 'blockquote', content: [p('a')] }, p('x')), 'p:not(blockquote p)', 'end', ['Alt+ArrowUp'], 'z', 'doc(paragraph("xz") blockquote(paragraph("a")) paragraph)'],
  ['Alt-Shift-ArrowDown moves the list around an item down', doc({ type: 'blockquote', content: [list(li('bullet', p('a'))), p('b')] }), 'li p', 'end', ['Alt+Shift+ArrowDown'], 'z', 'doc(blockquote(paragraph("b") list(bullet(paragraph("az")))) paragraph)'],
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
    await run(page, 250); // see the title-slot test below: the editor's post-focus window
    await page.keyboard.press(where === 'end' ? 'End' : 'Home');
    await settle();
    for (const k of keys) {
      await page.keyboard.press(k);
      await run(page, 20); // a frame passes between keys, as it does for a person
    }
    if (typed) await page.keyboard.type(typed);
    await run(page, 30);
    await run(page, 1200); // a title commits 120 ms after its last key, then the save follows
    const list = await saves(page);
    const got = list.length ? shape(JSON.parse(list[list.length - 1].contentJson)) : '(no save)';
    const focused = await page.evaluate(() => document.activeElement?.closest('.tiptap-editor') !== null);
    if (got !== expected || !focused) failures.push(`${name}:\n   got      ${got}${focused ? '' : ' (focus left the editor)'}\n   expected ${expected}`);
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(page.errors, []);
});

test('ArrowUp at the start of a list enters its title slot; Enter there returns to the first item', async () => {
  const page = await openEditor(browser, { content: doc(list(li('bullet', p('a')))) });
  await page.locator('.tiptap-editor li p').click();
  // Within 200 ms of focusing, the editor takes a caret at the document's very start for the
  // browser's own reset and puts it back; on the paused clock that window never closes by itself.
  await run(page, 250);
  await page.keyboard.press('Home');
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
  assert.equal(shape(d), 'doc(list[todo](bullet(paragraph("za"))) paragraph)');
  assert.equal(await page.locator('.block-type-chip').first().innerText(), 'list');
});

test('a code block header sets the language and copies the code without taking the focus', async () => {
  const page = await openEditor(browser, { content: doc(p('x'), code('let a')) });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.locator('.tiptap-editor pre').hover(); // the header's field is live on the block in use
  await page.locator('.code-block-lang').fill(' rust');
  await page.locator('.code-block-lang').press('Backspace'); // edits the field, not the code
  await run(page, 1200);
  const saved = JSON.parse((await saves(page)).at(-1).contentJson);
  assert.deepEqual([saved.content[1].attrs.language, shape(saved)], ['rus', 'doc(paragraph("x") codeBlock("let a") paragraph)']);

  await page.locator('.tiptap-editor pre').click();
  const copy = page.locator('.code-copy');
  await copy.click();
  await run(page, 10);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'let a');
  assert.deepEqual([await copy.innerText(), await copy.getAttribute('class')], ['copied', 'code-copy copied']);
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('tiptap-editor')), true);
  await run(page, 1200);
  assert.equal(await copy.innerText(), 'copy');
  assert.deepEqual(page.errors, []);
});

test('a code line longer than its frame wraps inside it, also as one unbroken word, in a narrow window', async () => {
  const long = `const line = "${'x'.repeat(400)}"; ${'let y = 1; '.repeat(30)}`;
  const page = await openEditor(browser, { content: doc(code('let a'), code(long), { type: 'blockquote', content: [p('a'), code(long)] }) });
  // per frame: its lines' height in lines, and whether anything reaches past its sides
  const frames = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('.tiptap-editor pre')].map((pre) => {
        const lh = parseFloat(getComputedStyle(pre).lineHeight);
        const code = pre.querySelector('code').getBoundingClientRect();
        const box = pre.getBoundingClientRect();
        return [Math.round(code.height / lh) > 1, pre.scrollWidth <= pre.clientWidth && code.right <= box.right + 0.5, getComputedStyle(pre).overflowX];
      }),
    );
  for (const width of [1100, 360]) {
    await page.setViewportSize({ width, height: 700 });
    await run(page, 50);
    // (and none is a scroll box, which would be a layer of its own with nothing to scroll)
    assert.deepEqual(await frames(), [[false, true, 'visible'], [true, true, 'visible'], [true, true, 'visible']], `at ${width} px`);
  }
  assert.deepEqual(page.errors, []);
});

const table = (...rows) => ({ type: 'table', content: rows.map((r) => ({ type: 'tableRow', content: r.map((c) => ({ type: 'tableCell', content: [p(c)] })) })) });
const CONTAINERS = doc(
  { ...list(li('bullet', p('a'), list(li('bullet', p('n'))))), attrs: { blockTitle: 'L' } },
  { type: 'blockquote', content: [p('b')] },
  qa(['q', '']),
  recipe(p('g'), list(li('bullet', p('d'))), p('r')),
  decision(list(li('bullet', p('c'))), p('x'), p('y')),
  code('let a'),
  table(['h', 'i']),
);

/**
 * Each top-level element: a shell as `classes|data-type|data-board|title: its children`, read while
 * the pointer is over it (a shell's live controls are in it while it is in use), else its tag.
 */
const structure = (page) =>
  page.evaluate(() =>
    [...document.querySelector('.tiptap-editor').children].map((el) => {
      if (!el.classList.contains('block-shell')) return el.tagName.toLowerCase();
      el.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
      const part = (c) =>
        c.classList.contains('board-title') ? 'slot' : c.classList.contains('code-block-header') ? 'header'
          : c.classList.contains('block-type-chip') ? `chip:${c.textContent}` : c.classList.contains('block-state-chip') ? `state:${c.textContent}`
          : `${c.tagName.toLowerCase()}${c.classList.contains('board-content') ? '.board-content' : ''}`;
      return `${[...el.classList].filter((c) => c !== 'chrome-on').join(' ')}|${el.dataset.type}|${el.dataset.board}|${el.dataset.blockTitle ?? ''}: ${[...el.children].map(part).join(' ')}`;
    }),
  );

test('containers are shells holding slot, content and chip; edits redraw them in place', async () => {
  const page = await openEditor(browser, { content: CONTAINERS });
  assert.deepEqual(await structure(page), [
    'block-shell has-title|list|list|L: slot ul.board-content chip:list',
    'block-shell|blockquote|blockquote|: slot blockquote.board-content chip:outline',
    'block-shell|qaBlock|qaBlock|: slot div.board-content chip:q&a',
    'block-shell|recipeBlock|recipeBlock|: slot div.board-content chip:recipe',
    'block-shell|decisionBlock|decisionBlock|: slot div.board-content chip:decision state:standing',
    'block-shell code-block-wrap|code-block|codeBlock|: slot header pre.board-content chip:code',
    'block-shell|table|table|: slot div.board-content chip:table',
    'p',
  ]);
  // nested containers: a plain division, no slot; a question without answer is marked open
  assert.deepEqual(
    await page.evaluate(() => [
      document.querySelectorAll('li > .board-nested[data-board="list"] > ul[data-list].board-content').length,
      document.querySelectorAll('.board-nested .board-title-slot').length,
      document.querySelectorAll('.recipe-block > .board-nested[data-board="list"]').length,
      document.querySelectorAll('.qa-pair .block-state-open').length,
    ]),
    [1, 0, 1, 1],
  );
  await page.evaluate(() => document.querySelectorAll('.tiptap-editor > .block-shell').forEach((s) => (s.__kept = true)));
  // a title typed past its 120 ms commit keeps the slot (and its focus); the table's slot finds its table
  // (a closed slot is not drawn: the keys into it open it, as a writer meets it)
  await page.locator('.tiptap-editor > [data-board="list"] p').first().click({ position: { x: 1, y: 5 } });
  await page.keyboard.press('ArrowUp');
  await run(page, 30);
  await page.keyboard.type('Ne');
  await run(page, 130);
  await page.keyboard.type('w');
  await page.locator('.tiptap-editor > [data-board="table"] p').first().click({ position: { x: 1, y: 5 } });
  await page.keyboard.press('ArrowUp');
  await run(page, 30);
  await page.keyboard.type('T');
  await page.locator('.qa-pair p:nth-child(2)').click();
  await page.keyboard.type('z');
  await page.locator('.tiptap-editor > [data-board="decisionBlock"]').hover();
  await page.locator('[data-board="decisionBlock"] > .block-state-chip').click();
  await run(page, 1200);
  const saved = JSON.parse((await saves(page)).at(-1).contentJson);
  assert.deepEqual(
    [saved.content[0].attrs.blockTitle, saved.content[4].attrs.blockState, saved.content[6].attrs.blockTitle, shape(saved.content[2])],
    ['LNew', 'superseded', 'T', 'qaBlock(qaPair(paragraph("q") paragraph("z")))'],
  );
  assert.deepEqual(
    await page.evaluate(() => [
      [...document.querySelectorAll('.tiptap-editor > .block-shell')].every((s) => s.__kept),
      document.querySelector('[data-board="list"]').dataset.blockTitle,
      document.querySelector('[data-board="decisionBlock"]').dataset.blockState,
      document.querySelectorAll('.qa-pair .block-state-open').length,
    ]),
    [true, 'LNew', 'superseded', 0],
  );
  assert.deepEqual(page.errors, []);
});

test('a block inserted at pendingFocusPos takes the focus in its title slot', async () => {
  const page = await openEditor(browser, { content: doc(p('x')) });
  for (const [at, inserted, focused] of [[3, 'B', true], [0, 'C', false]]) {
    await page.locator('.tiptap-editor > p').first().click();
    const left = await page.evaluate(([at, want, text]) => {
      const ed = document.querySelector('.tiptap-editor').editor;
      ed.storage.blockTitle.pendingFocusPos = want;
      ed.commands.insertContentAt(at, { type: 'blockquote', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] });
      return ed.storage.blockTitle.pendingFocusPos;
    }, [at, focused ? at : 999, inserted]);
    assert.equal(left, focused ? at : 999);
    await run(page, 100);
    const state = await page.evaluate(() => [document.activeElement?.className === 'board-title-slot', document.querySelector('.tiptap-editor').editor.storage.blockTitle.pendingFocusPos]);
    assert.deepEqual(state, focused ? [true, null] : [false, 999]);
  }
  assert.deepEqual(page.errors, []);
});

test('a task checkbox toggles its item and leaves the caret; a marker change adds or drops it', async () => {
  const page = await openEditor(browser, { content: doc(p('x'), list(li('task', p('a')), li('task', p('b')))) });
  await page.locator('.tiptap-editor > p').first().click();
  await run(page, 250);
  await page.keyboard.press('End');
  await page.locator('.tiptap-editor li:nth-child(2) > .task-check').click();
  await page.keyboard.type('z');
  await run(page, 1200);
  assert.equal(shape(JSON.parse((await saves(page)).at(-1).contentJson)), 'doc(paragraph("xz") list(task(paragraph("a")) task✓(paragraph("b"))) paragraph)');
  assert.equal(await page.locator('.tiptap-editor li:nth-child(2)').getAttribute('data-checked'), 'true');
  // the first item becomes a bullet: its checkbox goes, the other keeps its own
  await page.locator('.tiptap-editor li:nth-child(1) p').click();
  await page.evaluate(() => document.querySelector('.tiptap-editor').editor.commands.setMarker('bullet'));
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.tiptap-editor li')].map((li) => `${li.dataset.marker}:${li.querySelectorAll(':scope > .task-check input:checked').length}:${li.querySelectorAll(':scope > .task-check').length}`)),
    ['bullet:0:0', 'task:1:1'],
  );
  assert.deepEqual(page.errors, []);
});

test('the caret block, the selection accent and the insert handle follow selection and focus', async () => {
  const page = await openEditor(browser, { content: doc(p('x'), { type: 'blockquote', content: [p('q')] }, p()) });
  const marks = () =>
    page.evaluate(() => ({
      caret: [...document.querySelectorAll('.tiptap-editor > .block-caret')].map((e) => e.tagName.toLowerCase() + (e.dataset.board ? `:${e.dataset.board}` : '')),
      frames: [...document.querySelectorAll('.selection-accent-frame')].map((e) => e.dataset.board),
      accented: [...document.querySelectorAll('.selection-accent')].map((e) => e.textContent).join('|'),
      handles: document.querySelectorAll('.tiptap-editor > p:last-child > .touch-block-handle[aria-label="insert block"]').length,
    }));
  await page.locator('.tiptap-editor blockquote p').click();
  await run(page, 250);
  assert.deepEqual(await marks(), { caret: ['div:blockquote'], frames: [], accented: '', handles: 0 });
  await page.keyboard.press('Control+a');
  await settle();
  const all = await marks();
  assert.deepEqual([all.caret, all.frames, all.accented], [[], ['blockquote'], 'x|q']);
  // an empty last line holds the caret: the handle sits in it and sends its event for it
  await page.locator('.tiptap-editor > p:last-child').click();
  await settle();
  assert.deepEqual(await marks(), { caret: ['p'], frames: [], accented: '', handles: 1 });
  const sent = await page.evaluate(() => {
    let block = null;
    document.addEventListener('velbrin-block-insert', (e) => (block = e.detail.block), { once: true });
    document.querySelector('.touch-block-handle').click();
    return block === document.querySelector('.tiptap-editor > p:last-child');
  });
  assert.equal(sent, true);
  await page.evaluate(() => document.activeElement.blur());
  await settle();
  assert.deepEqual(await marks(), { caret: [], frames: [], accented: '', handles: 0 });
  assert.deepEqual(page.errors, []);
});

test('on a touch screen the first letters typed into an empty line land in it, beside the insert handle', async () => {
  const page = await openEditor(browser, { content: doc(p('x'), p()) }, { contextOptions: { isMobile: true, hasTouch: true } });
  assert.equal(await page.evaluate(() => matchMedia('(pointer: coarse)').matches), true);
  await page.locator('.tiptap-editor > p:last-child').click();
  await settle();
  assert.equal(await page.locator('.tiptap-editor > p:last-child > .touch-block-handle').count(), 1);
  await page.keyboard.type('hello');
  await run(page, 1200);
  assert.equal(shape(JSON.parse((await saves(page)).at(-1).contentJson)), 'doc(paragraph("x") paragraph("hello"))');
  assert.deepEqual(page.errors, []);
});
