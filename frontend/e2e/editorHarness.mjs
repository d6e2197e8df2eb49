// A scripted backend for the editor checks: pages by id (today's dated with the browser's
// local date), every save recorded with the page clock's time, and saves that fail while
// window.__failSaves is above 0.
import { openPage, BASE_URL } from './browser.mjs';
import AxeBuilder from '@axe-core/playwright';

export function scriptedPages(seed) {
  const d = new Date();
  const local = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const page = (id, n, content) => ({
    id, date: local, page_number: n, is_open: true, lineage_id: null, what_matters_now: 'w',
    created_at: `${local}T0${n}:00:00Z`, content_json: content,
  });
  const pages = { today: page('today', 1, seed.content ?? null) };
  let made = 1;
  window.__saves = [];
  window.__failSaves = seed.failSaves ?? 0;
  window.__failText = seed.failText ?? 'disk is full';
  const withLines = (p) => ({ page: p, lines: [], session_markers: [] });
  window.__DEMO_INVOKE__ = async (cmd, args) => {
    switch (cmd) {
      case 'check_onboarding_complete':
        return true;
      case 'get_or_create_today':
        return withLines(pages.today);
      case 'create_new_page': {
        const p = page(`page${++made}`, made, null);
        pages[p.id] = p;
        return withLines(p);
      }
      case 'get_page':
        return pages[args.pageId] ? withLines(pages[args.pageId]) : null;
      case 'get_focuses_for_date':
        return Object.values(pages);
      case 'get_page_count_for_date':
        return Object.keys(pages).length;
      case 'save_page_content':
        window.__saves.push({ at: Date.now(), pageId: args.pageId, contentJson: args.contentJson, yjsState: args.yjsState, ok: window.__failSaves <= 0 });
        if (window.__failSaves > 0) {
          window.__failSaves--;
          throw window.__failText;
        }
        pages[args.pageId].content_json = args.contentJson;
        return null;
      default:
        return null;
    }
  };
}

/** Today's page in the editor, on a paused clock: timers fire only through page.clock. */
export async function openEditor(browser, seed = {}, { contextOptions = {} } = {}) {
  const page = await openPage(browser, { ownContext: true, contextOptions, init: [[scriptedPages, seed]] });
  await page.clock.install();
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
  await page.clock.pauseAt(Date.now() + 60_000);
  return page;
}

export const settle = () => new Promise((r) => setTimeout(r, 30));
export const saves = (page) => page.evaluate(() => window.__saves);

/** Advances the page clock and lets the page's promise chains run. */
export async function run(page, ms) {
  await page.clock.runFor(ms);
  await settle();
}

/**
 * The accessibility check of the given parts of a page on a paused clock: axe's own timers run on
 * the page clock, so the clock moves meanwhile. The clock belongs to the whole context, and axe
 * opens and closes a blank page of its own in it to gather its results: a step of the clock that
 * meets that page closing fails, and is only taken again.
 */
export async function axeOnClock(page, ...selectors) {
  let done = false;
  let builder = new AxeBuilder({ page });
  for (const s of selectors) builder = builder.include(s);
  const result = builder.analyze().finally(() => (done = true));
  while (!done) {
    await run(page, 50).catch((e) => {
      if (!String(e).includes('has been closed')) throw e;
    });
  }
  return result;
}
