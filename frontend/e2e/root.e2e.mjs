// The root's own guards: the settings stand-in cannot wipe the data, a touch screen opens on a
// layout it can write in, file and pin launch actions reach the page view, and the frameless desktop
// window keeps its title bar (move, close) at every width.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL, fakeShell } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const phone = { viewport: { width: 390, height: 760 }, contextOptions: { isMobile: true, hasTouch: true } };

function localDate() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

test('no control of the settings stand-in deletes the data', async () => {
  const page = await openPage(browser);
  await page.goto(BASE_URL);
  await page.getByRole('button', { name: 'skip' }).click();
  const editor = page.locator('.page-view .tiptap-editor');
  await editor.click();
  await page.keyboard.type('kept through settings');
  await page.getByRole('button', { name: 'settings' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  const buttons = await dialog.getByRole('button').allInnerTexts();
  assert.ok(!buttons.some((t) => /delete/i.test(t)), `buttons: ${buttons}`);
  for (const radio of await dialog.getByRole('radio').all()) await radio.click();
  await dialog.getByRole('button', { name: 'done' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.onboarding').count(), 0);
  assert.match(await editor.innerText(), /kept through settings/);
  assert.deepEqual(page.errors, []);
});

test('a touch window of phone size with try_new_shell unset opens the phone layout, whose editor takes typing', async () => {
  const page = await openPage(browser, {
    ...phone,
    init: [
      [
        (today) => {
          const doc = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'written' }] }] });
          const saved = [];
          window.__saved = saved;
          window.__DEMO_INVOKE__ = async (cmd, args) => {
            if (cmd === 'check_onboarding_complete') return true;
            if (cmd === 'get_or_create_today')
              return { page: { id: 'p', date: today, page_number: 1, is_open: true, content_json: doc }, lines: [] };
            if (cmd.startsWith('save_page_content')) saved.push(args.contentJson);
            return null;
          };
        },
        localDate(),
      ],
    ],
  });
  await page.goto(BASE_URL);
  const editor = page.locator('.shell-app .tiptap-editor');
  await editor.waitFor();
  assert.equal(await page.locator('.page-view').count(), 0);
  assert.equal(await editor.getAttribute('contenteditable'), 'true');
  await editor.locator('p').first().tap();
  await page.keyboard.press('End');
  await page.keyboard.type(' on the phone');
  await page.waitForFunction(() => window.__saved.some((j) => j.includes('written on the phone')));
  // widened while typing: the desktop layout takes over the page, without an error in between
  await page.keyboard.type(' and');
  await page.setViewportSize({ width: 1100, height: 760 });
  await page.locator('.page-view .tiptap-editor').waitFor();
  await page.waitForFunction(() => window.__saved.some((j) => j.includes('written on the phone and')));
  assert.deepEqual(page.errors, []);
});

test('a file action attaches the file to today\'s page and a pin action opens and reveals the pin, without a notice', async () => {
  const page = await openPage(browser, {
    init: [
      [
        (today) => {
          const filler = Array.from({ length: 60 }, (_, i) => ({ type: 'paragraph', content: [{ type: 'text', text: `line ${i}` }] }));
          const pinned = { type: 'paragraph', attrs: { pinId: 'pin-1' }, content: [{ type: 'text', text: 'the pinned line' }] };
          const pages = {
            today: { id: 'today', date: today, is_open: true, page_number: 1, content_json: null },
            p3: { id: 'p3', date: '2024-12-31', page_number: 2, is_open: true, content_json: JSON.stringify({ type: 'doc', content: [...filler, pinned] }) },
          };
          const queue = [[{ kind: 'file', value: '/home/u/report.pdf' }]];
          window.__queueActions = (a) => queue.push(a);
          window.__added = [];
          const mention = (p) => ({ page_id: p.id, date: p.date, page_number: p.page_number, what_matters_now: null, lineage_id: null, lineage_mode: null });
          window.__DEMO_INVOKE__ = async (cmd, args) => {
            switch (cmd) {
              case 'check_onboarding_complete':
                return true;
              case 'take_desktop_actions':
                return queue.shift() ?? [];
              case 'get_or_create_today':
                return { page: pages.today, lines: [] };
              case 'get_page':
                return pages[args.pageId] ? { page: pages[args.pageId], lines: [] } : null;
              case 'get_page_for_mention':
                return pages[args.pageId] ? mention(pages[args.pageId]) : null;
              case 'get_pin_for_reference':
                return args.pinId === 'pin-1' ? { id: 'pin-1', title: null, content: 'x', updated_at: '', scope_label: 'global', lineage_id: null } : null;
              case 'get_pins':
                return [{ id: 'pin-1', source_page_id: 'p3', lineage_id: null }];
              case 'attachment_add':
                window.__added.push(args.sourcePath);
                return { blob_hash: 'a'.repeat(64), filename: 'report.pdf', mime_type: 'application/pdf', size_bytes: 2048, sync: false, has_local: true, created_at: 't' };
              default:
                return null;
            }
          };
        },
        localDate(),
      ],
      [fakeShell, {}],
    ],
  });
  await page.goto(BASE_URL);
  const chip = page.locator('.page-view .tiptap-editor .attachment-block .filename');
  await chip.waitFor();
  assert.equal(await chip.innerText(), 'report.pdf');
  assert.deepEqual(await page.evaluate(() => window.__added), ['/home/u/report.pdf']);
  assert.equal(await page.locator('.page-view').getAttribute('data-page-id'), 'today');

  await page.evaluate(() => {
    // the reveal's highlight lasts a moment: note every pinned block that got a background
    window.__lit = [];
    new MutationObserver((list) => {
      for (const m of list) if (m.target.dataset?.pinId && m.target.style.background) window.__lit.push(m.target.dataset.pinId);
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['style'] });
    window.__queueActions([{ kind: 'pin', value: 'pin-1' }]);
    window.__shell.emit('desktop://actions');
  });
  await page.waitForFunction(() => document.querySelector('.page-view')?.dataset.pageId === 'p3');
  // the pinned block, far down the page, is scrolled into view and lit for a moment
  const pinned = page.locator('.page-view .tiptap-editor [data-pin-id="pin-1"]');
  await page.waitForFunction(() => {
    const el = document.querySelector('.page-view .tiptap-editor [data-pin-id="pin-1"]');
    const r = el?.getBoundingClientRect();
    return !!r && r.top >= 0 && r.bottom <= window.innerHeight && window.__lit.includes('pin-1');
  });
  assert.equal(await pinned.innerText(), 'the pinned line');
  assert.equal(await page.locator('.page-view').getAttribute('data-reveal-pin'), 'pin-1');

  const shown = await page.locator('.desktop-notice').allInnerTexts();
  assert.deepEqual(shown.filter((t) => t.trim() !== ''), []);
  assert.doesNotMatch(await page.locator('body').innerText(), /cannot be attached yet|cannot be shown yet|nothing was attached/);
  assert.deepEqual(page.errors, []);
});

const narrow = [
  ['a 420 px wide desktop window', { viewport: { width: 420, height: 700 } }, {}, '.page-view'],
  ['a touch window with the phone layout on', phone, { try_new_shell: 'true' }, '.shell-app'],
];
for (const [label, options, settings, screen] of narrow) {
  test(`${label} keeps the title bar, and its close button closes the window`, async () => {
    const page = await openPage(browser, {
      ...options,
      init: [[fakeShell, { settings, commands: { check_onboarding_complete: true, get_or_create_today: { page: { id: 'p', date: '2025-01-02', page_number: 1, content_json: null }, lines: [] } } }]],
    });
    await page.goto(BASE_URL);
    await page.locator(screen).waitFor();
    const bar = page.locator('.titlebar');
    assert.ok(await bar.isVisible());
    const close = bar.getByRole('button', { name: 'close' });
    assert.ok(await close.isVisible());
    const box = await close.boundingBox();
    assert.ok(box && box.x + box.width <= options.viewport.width + 0.5, 'the close button lies inside the window');
    await close.click();
    const ops = await page.evaluate(() => window.__shell.log.filter((m) => m.kind === 'window').map((m) => m.op));
    assert.ok(ops.includes('close'), `window ops: ${ops}`);
  });
}

test('the start-up asks the host for the earliest day once, whether it opens today or the page left last', async () => {
  const today = localDate();
  const row = { id: 'p', date: today, page_number: 1, is_open: true, content_json: null };
  const ways = [
    ['today', {}, {}],
    ['the page left last', { restore_last_page: 'true', last_open_page_id: 'p' }, { get_page_for_mention: { page_id: 'p', date: today, page_number: 1 }, get_page: { page: row, lines: [] } }],
  ];
  for (const [name, settings, more] of ways) {
    const commands = { check_onboarding_complete: true, get_or_create_today: { page: row, lines: [] }, get_ground_data: { first_write_date: today }, ...more };
    const page = await openPage(browser, { init: [[fakeShell, { settings, commands }]] });
    await page.goto(BASE_URL);
    await page.locator('.page-view .tiptap-editor[contenteditable="true"]').waitFor();
    // the page's own reads are over once its trail facts and page list came back
    await page.waitForFunction(() => window.__shell.log.some((m) => m.cmd === 'get_focuses_for_date'));
    await new Promise((r) => setTimeout(r, 300));
    const asked = await page.evaluate(() => window.__shell.log.filter((m) => m.kind === 'invoke').map((m) => m.cmd));
    assert.equal(asked.filter((c) => c === 'get_ground_data').length, 1, `${name}: ${asked.join(', ')}`);
    await page.close();
  }
});
