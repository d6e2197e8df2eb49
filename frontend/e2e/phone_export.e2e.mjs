// The phone settings' export in Chromium with touch emulation: inside the framework on Android,
// "export" packs every page into one zip through the native side (what it is handed, its answer,
// one export at a time, the notes, a refusal); in the desktop program's profile, here the
// browser's, the data section says export works from the laptop.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { sharedBrowser, openPage, BASE_URL } from './browser.mjs';
import { checkScreen, openShellIn, tab, topScreen, touch, until } from './phoneHarness.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const PHONE = { width: 390, height: 844 };
const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36';

// The framework on a phone: the "velbrin" message handler, answering from a small store of two
// trail pages and one untrailed page with an attached image. `export_trail_zip_share` waits
// until the test answers it with window.__zip.answer(value) or window.__zip.refuse(text).
function androidHost() {
  const d = new Date();
  const today = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const para = (text) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
  const doc = (...c) => JSON.stringify({ type: 'doc', content: c });
  const page = (id, date, n, lineage, content) => ({ id, date, page_number: n, lineage_id: lineage, what_matters_now: null, is_open: true, created_at: `${date}T08:00:00Z`, updated_at: `${date}T09:00:00Z`, content_json: content });
  const hash = 'ab'.repeat(32);
  const pages = [
    page('p1', '2024-01-05', 1, 'trail-1', doc(para('the harbour at dawn'))),
    page('p2', '2024-01-05', 2, 'trail-1', doc(para('second look'))),
    page('p3', today, 1, null, doc({ type: 'paragraph', content: [{ type: 'text', text: 'a photo ' }, { type: 'attachment', attrs: { kind: 'image', blob_hash: hash, filename: 'boat.JPG' } }] })),
  ];
  const data = {
    lineages: [{ id: 'trail-1', name: 'Harbour log', mode: 'discrete', parent_id: null, created_at: '2024-01-01T00:00:00Z' }],
    pages,
    pins: [],
    skipped_orphan_pin_count: 0,
  };
  const calls = [];
  const ok = (value) => Promise.resolve({ ok: true, value: value === undefined ? null : value });
  let pending = null;
  window.__zip = {
    calls,
    answer: (value) => pending?.({ ok: true, value }),
    refuse: (error) => pending?.({ ok: false, error }),
  };
  window.webkit = {
    messageHandlers: {
      velbrin: {
        postMessage(text) {
          const m = JSON.parse(text);
          if (m.kind === 'poll') return new Promise(() => {});
          if (m.kind !== 'invoke') return ok(null);
          calls.push([m.cmd, m.args]);
          switch (m.cmd) {
            case 'check_onboarding_complete': return ok(true);
            case 'get_or_create_today': return ok({ page: pages[2], lines: [], session_markers: [] });
            case 'get_page': return ok({ page: pages.find((p) => p.id === m.args.pageId) ?? null, lines: [], session_markers: [] });
            case 'local_today': return ok(today);
            case 'export_trail_folder_list_data': return ok(data);
            case 'attachment_local_src': return ok(m.args.blobHash === hash ? `/data/blobs/ab/${hash}` : null);
            case 'export_trail_zip_share': return new Promise((resolve) => (pending = resolve));
            default: return ok(null);
          }
        },
      },
    },
  };
}

const exportRow = (page) => topScreen(page).getByRole('button', { name: /^export/ });
const note = (page) => topScreen(page).locator('.note');
const zipCalls = (page) => page.evaluate(() => window.__zip.calls.filter(([c]) => c === 'export_trail_zip_share').map(([, a]) => a));

async function openData(page) {
  await tab(page, 'settings').tap();
  await page.locator('.phone-settings').getByRole('button', { name: /^data/ }).tap();
  await topScreen(page).locator('.phone-section').waitFor();
}

test('on an android phone "export" packs every page into one zip, one export at a time, and says how it went', async () => {
  const page = await openPage(browser, {
    ...touch(PHONE),
    contextOptions: { isMobile: true, hasTouch: true, userAgent: ANDROID },
    init: [[androidHost, null]],
  });
  await page.goto(BASE_URL);
  await page.locator('.phone-page .tiptap-editor').waitFor();
  await openData(page);
  assert.equal(await topScreen(page).getByText('export works from the laptop for now.').count(), 0);
  await checkScreen(page, 'settings › data with zip export');

  await exportRow(page).tap();
  await note(page).filter({ hasText: 'packing every page…' }).waitFor();
  assert.ok(await exportRow(page).isDisabled(), 'inactive while the export runs');
  // the export outlives its screen: back and in again, it is still running and not started twice
  await topScreen(page).getByRole('button', { name: 'back' }).tap();
  await page.locator('.phone-settings').getByRole('button', { name: /^data/ }).tap();
  await note(page).filter({ hasText: 'packing every page…' }).waitFor();
  await exportRow(page).dispatchEvent('click');
  await until(page, () => window.__zip.calls.some(([c]) => c === 'export_trail_zip_share'));
  const [args, ...more] = await zipCalls(page);
  assert.equal(more.length, 0, 'one export at a time');

  // what the native side is handed: every page and trail file, the image it resolved, the README
  const paths = args.files.map((f) => f.path).sort();
  assert.deepEqual(paths, ['harbour-log/2024-01-05 (2).md', 'harbour-log/2024-01-05.md', 'harbour-log/_trail.md', `untrailed/${paths[3].slice('untrailed/'.length)}`]);
  assert.match(paths[3], /^untrailed\/\d{4}-\d{2}-\d{2}\.md$/);
  assert.ok(args.files.find((f) => f.path === 'harbour-log/2024-01-05.md').content.includes('the harbour at dawn'));
  assert.deepEqual(args.images, [{ srcPath: `/data/blobs/ab/${'ab'.repeat(32)}`, destFilename: `${'ab'.repeat(32)}.jpg` }]);
  assert.equal(args.readme.path, 'README.md');
  assert.match(args.readme.content, /^image_count: "?IMAGE_COUNT_PACKED"?$/m);
  assert.match(args.readme.content, /^page_count: 3$/m);

  await page.evaluate(() => window.__zip.answer(1));
  await note(page).filter({ hasText: '3 pages packed into one zip.' }).waitFor();
  assert.ok(!(await exportRow(page).isDisabled()));

  // a refusal is a failure the phone says in its own words; the row offers the export again
  await exportRow(page).tap();
  await until(page, () => window.__zip.calls.filter(([c]) => c === 'export_trail_zip_share').length === 2);
  await page.evaluate(() => window.__zip.refuse('export to one zip works on android; here, export to a folder'));
  await note(page).filter({ hasText: 'the export stopped before the zip was ready. try again.' }).waitFor();
  assert.ok(await note(page).evaluate((el) => el.classList.contains('warm')));
  await checkScreen(page, 'settings › data after a failed export');
  assert.deepEqual(page.errors, []);
});

test('in the desktop program\'s profile the data section offers no zip and says export works from the laptop', async () => {
  const page = await openShellIn(browser, PHONE);
  await page.locator('.phone-page .tiptap-editor').waitFor();
  await openData(page);
  await topScreen(page).getByText('export works from the laptop for now.').waitFor();
  assert.equal(await topScreen(page).getByRole('button', { name: /^export/ }).count(), 0);
  assert.deepEqual(page.errors, []);
});
