// Pins and trails on the page, against the in-browser mock backend (which follows the native
// command semantics): pinning from the editor, unpinning, editing a pin in its modal, the pins
// panel's order by keyboard, a long panel's rows, a page joining a continuous trail, and trail changes that fail.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const p = (text) => ({ type: 'paragraph', content: text ? [{ type: 'text', text }] : undefined });
const doc = (...content) => JSON.stringify({ type: 'doc', content });

// The seed runs inside the page before the first command; `call` runs a mock command at once.
function install({ seed, fail }) {
  window.__mockFail = fail ?? {};
  // eslint-disable-next-line no-eval
  const user = (0, eval)(`(${seed})`);
  window.__mockSeed = (call) => {
    call('mark_onboarding_complete');
    user(call, window);
  };
}

async function openApp(seed = () => {}, fail = {}) {
  const page = await openPage(browser, { viewport: { width: 1500, height: 900 }, init: [[install, { seed: String(seed), fail }]] });
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
  return page;
}

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => window.__mockCall(c, a), [cmd, args]);
const today = (page) => call(page, 'get_or_create_today');
const stored = async (page) => JSON.parse((await today(page)).page.content_json || '{"content":[]}');
const pins = (page, lineageId = null) => call(page, 'get_pins', { lineageId });
const toast = (page) => page.locator('.editor-toast');
const setFail = (page, cmd, text) => page.evaluate(([c, t]) => (window.__mockFail[c] = t), [cmd, text]);

/** Today's page with the given content in the store before the app opens. */
const withToday = (content) => `(call) => { const t = call('get_or_create_today'); call('save_page_content', { pageId: t.page.id, contentJson: ${JSON.stringify(content)}, yjsState: null }); }`;

async function pressPin(page, nth) {
  const block = page.locator('.tiptap-editor > *').nth(nth);
  await block.hover();
  const btn = page.locator('.block-handles button[aria-label="pin block"]');
  await btn.waitFor();
  await page.waitForFunction((i) => {
    const h = document.querySelector('.block-handles');
    const b = document.querySelectorAll('.tiptap-editor > *')[i];
    return h && b && Math.abs(h.getBoundingClientRect().top - b.getBoundingClientRect().top) < 4;
  }, nth);
  await btn.click();
}

async function savedPinIds(page, wanted) {
  await page.waitForFunction(async (n) => {
    const t = await window.__mockCall('get_or_create_today');
    const ids = [];
    const walk = (x) => {
      if (x.attrs?.pinId && x.type !== 'pinRef') ids.push(x.attrs.pinId);
      (x.content ?? []).forEach(walk);
    };
    walk(JSON.parse(t.page.content_json || '{}'));
    return ids.length >= n;
  }, wanted);
  const out = [];
  const walk = (x) => {
    if (x.attrs?.pinId && x.type !== 'pinRef') out.push(x.attrs.pinId);
    (x.content ?? []).forEach(walk);
  };
  walk(await stored(page));
  return out;
}

// [how, starting document, the steps, the pin's type, how many blocks carry it]
const PINNING = [
  ['a block from its handle, titled in the popup', doc(p('call the plumber'), p('other')), async (page) => {
    await pressPin(page, 0);
    const field = page.locator('.pin-popup-title');
    assert.equal(await field.inputValue(), 'call the plumber');
    await field.fill('plumber');
    await field.press('Enter');
  }, 'note', 1, 'plumber'],
  ['a selection across two blocks', doc(p('first half'), p('second half'), p('rest')), async (page) => {
    await page.locator('.tiptap-editor p').nth(0).click();
    await page.keyboard.press('Home');
    await page.keyboard.down('Shift');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('End');
    await page.keyboard.up('Shift');
    await page.locator('.selection-pin-btn').click();
    await page.locator('.pin-popup-title').press('Enter');
  }, 'board', 2, 'first half second half'],
  ['the quick pin key on the caret\'s block', doc(p('quick one')), async (page) => {
    await page.locator('.tiptap-editor p').first().click();
    await page.keyboard.press('Control+p');
    await toast(page).filter({ hasText: 'pinned · quick one' }).waitFor();
  }, 'note', 1, 'quick one'],
];

for (const [how, content, steps, type, blocks, title] of PINNING) {
  test(`pinning ${how} makes one pin and marks its blocks with it`, async () => {
    const page = await openApp(withToday(content));
    await steps(page);
    const ids = await savedPinIds(page, blocks);
    const list = await pins(page);
    assert.equal(list.length, 1);
    assert.deepEqual(ids, Array(blocks).fill(list[0].id));
    assert.equal(list[0].object_type, type);
    assert.equal(list[0].title, title);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test('a pinned block unpins on the second press, and a second "todo" is not taken for the first', async () => {
  const page = await openApp(withToday(doc(p('todo'), p('todo'))));
  await pressPin(page, 0);
  await page.locator('.pin-popup-title').press('Enter');
  const [first] = await savedPinIds(page, 1);
  // the same text in another block is a new pin, not "already pinned"
  await pressPin(page, 1);
  await page.locator('.pin-popup-title').waitFor();
  await page.keyboard.press('Escape');
  assert.equal((await pins(page)).length, 1);

  await pressPin(page, 0);
  await toast(page).filter({ hasText: 'already pinned. press again to unpin' }).waitFor();
  assert.equal((await pins(page)).length, 1);
  await page.locator('.block-handles button[aria-label="pin block"]').click();
  await toast(page).filter({ hasText: 'unpinned' }).waitFor();
  assert.deepEqual((await pins(page)).map((x) => x.id).filter((id) => id === first), []);
  await page.close();
});

test('a pin edited in its modal while the page waits to save ends with the modal\'s text everywhere', async () => {
  const page = await openApp(withToday(doc(p('draft line'), p('tail'))));
  await pressPin(page, 0);
  await page.locator('.pin-popup-title').press('Enter');
  await savedPinIds(page, 1);
  // typing in another block leaves a save waiting
  await page.locator('.tiptap-editor p').nth(1).click();
  await page.keyboard.press('End');
  await page.keyboard.type(' more');
  await page.locator('button.pins-chip').click();
  const row = page.locator('.pins-panel .pin-row').first();
  await row.locator('.pin-title').click();
  const modal = page.locator('.pin-modal');
  await modal.waitFor();
  const { violations } = await new AxeBuilder({ page }).include('.pins-panel').include('.pin-modal').analyze();
  assert.deepEqual(violations.filter((v) => v.impact === 'serious' || v.impact === 'critical').map((v) => `${v.id} ${v.nodes.map((n) => n.html).join(' ')}`), []);
  // the pin's block is open in the editor, so the modal edits it as a block
  await modal.locator('.pin-modal-editor [contenteditable="true"]').click();
  await page.keyboard.press('Control+a');
  await page.keyboard.type('final words');
  await page.keyboard.press('Escape');
  await page.waitForFunction(async () => {
    const t = await window.__mockCall('get_or_create_today');
    const pins = await window.__mockCall('get_pins', { lineageId: null });
    return (t.page.content_json ?? '').includes('final words') && (t.page.content_json ?? '').includes('tail more') && pins[0]?.content.includes('final words');
  });
  assert.equal(await page.locator('.tiptap-editor p').first().innerText(), 'final words');
  await row.locator('.snippet').filter({ hasText: 'final words' }).waitFor();
  await page.close();
});

test('pins reorder by keyboard in "your order"; a failed reorder puts the old order back and says so', async () => {
  const page = await openApp(`(call) => {
    const t = call('get_or_create_today');
    for (const w of ['alpha', 'beta', 'gamma']) call('create_pin', { lineageId: null, sourcePageId: t.page.id, objectType: 'note', content: w, title: w });
  }`);
  await page.locator('button.pins-chip').click();
  const titles = () => page.locator('.pins-panel .pin-row .pin-title').allInnerTexts();
  await page.waitForFunction(() => document.querySelectorAll('.pins-panel .pin-row').length === 3);
  assert.deepEqual(await titles(), ['alpha', 'beta', 'gamma']);
  await page.locator('.pins-panel .pin-row .pin-title').first().focus();
  await page.keyboard.press('Alt+ArrowDown');
  await page.waitForFunction(async () => (await window.__mockCall('get_pins', { lineageId: null }))[0].title === 'beta');
  assert.deepEqual(await titles(), ['beta', 'alpha', 'gamma']);
  await setFail(page, 'reorder_pins', 'disk is full');
  await page.locator('.pins-panel .pin-row .pin-title').nth(2).focus();
  await page.keyboard.press('Alt+ArrowUp');
  await page.locator('.pins-panel .edit-notice').filter({ hasText: 'that reorder did not save' }).waitFor();
  assert.deepEqual(await titles(), ['beta', 'alpha', 'gamma']);
  // the panel docks beside the page in this wide window without an endless update
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a long pins list draws its first screen, then every row in order, each named and reachable by keyboard', async () => {
  const page = await openApp(`(call) => {
    const t = call('get_or_create_today');
    for (let i = 0; i < 40; i++) call('create_pin', { lineageId: null, sourcePageId: t.page.id, objectType: 'note', content: 'kept ' + i, title: 'pin ' + String(i).padStart(2, '0') });
  }`);
  await page.locator('button.pins-chip').click();
  await page.waitForFunction(() => document.querySelectorAll('.pins-panel .pin-row').length === 40 && !document.querySelector('.pins-panel [aria-busy="true"]'));
  const titles = await page.locator('.pins-panel .pin-row .pin-title').allInnerTexts();
  assert.deepEqual(titles, Array.from({ length: 40 }, (_, i) => `pin ${String(i).padStart(2, '0')}`));
  // a row built after the first screen: named for a screen reader, reached with Tab, moved with Alt+Up
  await page.getByRole('button', { name: 'more for pin 38' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'pin 39');
  await page.keyboard.press('Alt+ArrowUp');
  await page.waitForFunction(async () => {
    const list = await window.__mockCall('get_pins', { lineageId: null });
    return list.findIndex((p) => p.title === 'pin 39') === 38;
  });
  assert.deepEqual((await page.locator('.pins-panel .pin-row .pin-title').allInnerTexts()).slice(37), ['pin 37', 'pin 39', 'pin 38']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// [what the page holds, its only block, how the editor shows it, a text the stored document then holds]
const LONE_BLOCKS = [
  ['an image', { type: 'paragraph', content: [{ type: 'localImage', attrs: { src: 'velbrin-img://only.png' } }] }, '.local-image-wrap', 'only.png'],
  ['a new chart', { type: 'chart', attrs: { kind: 'flowchart', source: { direction: 'TB', nodes: [{ id: 'a', label: '', shape: 'rect' }, { id: 'b', label: '', shape: 'rect' }], edges: [{ from: 'a', to: 'b', label: '' }] } } }, '.chart-block', '"chart"'],
  ['an empty table', { type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p()] }, { type: 'tableCell', content: [p()] }] }] }, 'table', '"table"'],
  ['a rule', { type: 'horizontalRule' }, 'hr', '"horizontalRule"'],
  ['an empty code block', { type: 'codeBlock' }, 'pre', '"codeBlock"'],
];
for (const [what, block, shown, mark] of LONE_BLOCKS) {
  test(`a page holding only ${what} that joins a continuous trail is merged into its document, not deleted`, async () => {
    const page = await openApp(`(call) => {
      const t = call('create_lineage', { name: 'garden', mode: 'continuous', parentId: null });
      const c = call('create_new_page', { date: '2020-01-01' });
      call('set_focus_lineage', { pageId: c.page.id, lineageId: t.id });
      call('save_page_content', { pageId: c.page.id, contentJson: ${JSON.stringify(doc(p('living doc')))}, yjsState: null });
      const d = call('get_or_create_today');
      call('save_page_content', { pageId: d.page.id, contentJson: ${JSON.stringify(doc(block, p()))}, yjsState: null });
    }`);
    await page.locator('button.trail-chip').click();
    await page.locator('.trail-row', { hasText: 'garden' }).click();
    // The living document on screen (the page that moved is gone by then) holds the block too.
    await page.locator('.tiptap-editor p', { hasText: 'living doc' }).waitFor();
    assert.equal(await page.locator(`.tiptap-editor ${shown}`).count(), 1);
    await page.waitForFunction(async (m) => {
      const [t] = await window.__mockCall('get_lineages');
      const c = await window.__mockCall('get_canonical_trail_page', { lineageId: t.id });
      return (c?.page.content_json ?? '').includes(m);
    }, mark);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test('typing just before a page merges into a continuous trail is kept in the merged document', async () => {
  const page = await openApp(`(call) => {
    const t = call('create_lineage', { name: 'journal', mode: 'continuous', parentId: null });
    const c = call('create_new_page', { date: '2020-01-01' });
    call('set_focus_lineage', { pageId: c.page.id, lineageId: t.id });
    call('get_or_create_today');
  }`);
  await page.locator('.tiptap-editor').click();
  await page.keyboard.type('just typed');
  await page.locator('button.trail-chip').click();
  await page.locator('.trail-row', { hasText: 'journal' }).click();
  await page.waitForFunction(async () => {
    const [t] = await window.__mockCall('get_lineages');
    const c = await window.__mockCall('get_canonical_trail_page', { lineageId: t.id });
    return (c?.page.content_json ?? '').includes('just typed');
  });
  await page.close();
});

// [change, the failing command and its code, the steps, the text shown]
const TRAIL_FAILURES = [
  ['rename', 'rename_lineage', 'lineage_name_taken', async (page) => {
    await page.locator('.row-menu button', { hasText: 'rename' }).click();
    const input = page.locator('.trail-rename');
    await input.fill('birds');
    await input.press('Enter');
  }, 'a trail named "birds" already exists'],
  ['move', 'set_lineage_parent', 'cannot_move_under_descendant', async (page) => {
    await page.locator('.row-menu button', { hasText: 'move under…' }).click();
    await page.locator('.trail-panel select').selectOption({ label: 'birds' });
    await page.locator('.trail-panel button', { hasText: /^move$/ }).click();
  }, 'cannot move under its own descendant'],
  ['fold', 'fold_lineage', 'cannot_fold_into_descendant', async (page) => {
    await page.locator('.row-menu button', { hasText: 'fold into…' }).click();
    await page.locator('.trail-panel select').selectOption({ label: 'birds' });
    await page.locator('.trail-panel button', { hasText: 'fold and delete' }).click();
  }, 'cannot fold into its own descendant'],
  ['delete', 'delete_lineage', 'lineage_not_found', async (page) => {
    await page.locator('.row-menu button', { hasText: 'delete' }).click();
    await page.locator('.trail-panel button.danger', { hasText: 'delete' }).click();
  }, 'trail no longer exists'],
  ['create', 'create_lineage', 'poisoned lock: another task failed inside', async (page) => {
    await page.keyboard.press('Escape');
    await page.locator('.trail-search').fill('newts');
    await page.locator('.create-btn').click();
  }, 'poisoned lock: another task failed inside'],
];

for (const [change, command, code, steps, text] of TRAIL_FAILURES) {
  test(`a trail ${change} that fails shows "${text}" and leaves the trails and the page as they were`, async () => {
    const page = await openApp(`(call) => {
      const a = call('create_lineage', { name: 'walks', mode: 'discrete', parentId: null });
      call('create_lineage', { name: 'birds', mode: 'discrete', parentId: null });
      const d = call('get_or_create_today');
      call('set_focus_lineage', { pageId: d.page.id, lineageId: a.id });
    }`, { [command]: code });
    const before = await call(page, 'get_lineages');
    await page.locator('button.trail-chip', { hasText: 'walks' }).click();
    await page.locator('.trail-item', { hasText: 'walks' }).locator('button[aria-label="trail actions"]').click();
    await steps(page);
    await page.getByRole('alert').filter({ hasText: text }).waitFor();
    assert.deepEqual(await call(page, 'get_lineages'), before);
    assert.equal((await today(page)).page.lineage_id, before.find((t) => t.name === 'walks').id);
    await page.keyboard.press('Escape');
    await page.close();
  });
}
