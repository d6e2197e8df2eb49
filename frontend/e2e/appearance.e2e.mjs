// The look switches only through the root handles; computed colours and fonts prove it. In every
// tone the text reads at 4.5:1 (axe, and the placeholders measured), and what shows over the page
// is on top and drawn.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import AxeBuilder from '@axe-core/playwright';
import { sharedBrowser, openPage, BASE_URL, shot } from './browser.mjs';

let browser;
before(async () => (browser = await sharedBrowser()));

const computed = (page) =>
  page.evaluate(() => {
    const body = getComputedStyle(document.body);
    const prose = document.querySelector('.prose');
    return {
      tone: document.documentElement.getAttribute('data-tone'),
      bg: body.backgroundColor,
      ink: body.color,
      scheme: getComputedStyle(document.documentElement).colorScheme,
      canvasFont: prose ? getComputedStyle(prose).fontFamily : null,
      canvasSize: prose ? getComputedStyle(prose).fontSize : null,
    };
  });

test('tones and canvas fonts apply through the root attributes (mock backend)', async () => {
  const page = await openPage(browser);
  await page.goto(BASE_URL);
  const initial = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(initial, 'rgb(245, 240, 232)', 'cream with no attribute');
  await shot(page, 'onboarding-cream');
  await page.evaluate(() => document.documentElement.setAttribute('data-tone', 'dark'));
  await shot(page, 'onboarding-dark');
  await page.evaluate(() => document.documentElement.removeAttribute('data-tone'));
  await page.getByRole('button', { name: 'skip' }).click();
  await page.locator('.page-view').waitFor();
  await page.evaluate(() => document.fonts.ready);
  await shot(page, 'page-cream');

  await page.getByRole('button', { name: 'settings' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  await shot(page, 'settings-cream');

  const table = [
    ['dark', { tone: 'dark', bg: 'rgb(24, 22, 20)', ink: 'rgb(224, 216, 200)', scheme: 'dark' }],
    ['white', { tone: 'white', bg: 'rgb(255, 255, 255)', ink: 'rgb(55, 53, 47)', scheme: 'light' }],
    ['cream', { tone: 'cream', bg: 'rgb(245, 240, 232)', ink: 'rgb(44, 36, 32)', scheme: 'light' }],
  ];
  for (const [label, want] of table) {
    await page.getByRole('radio', { name: label }).click();
    const got = await computed(page);
    assert.deepEqual({ tone: got.tone, bg: got.bg, ink: got.ink, scheme: got.scheme }, want, label);
    const meta = await page.evaluate(() => document.querySelector('meta[name="theme-color"]').content);
    const hex = { dark: '#181614', white: '#ffffff', cream: '#f5f0e8' }[label];
    const short = hex.replace(/^#(.)\1(.)\2(.)\3$/, '#$1$2$3');
    assert.ok([hex, short].includes(meta.toLowerCase()), `theme-color ${meta} for ${label}`);
  }

  const fonts = [
    ['mono', /^"DM Mono", monospace$/],
    ['inter', /^Inter, sans-serif$/],
    ['system', /^ui-serif, Georgia, serif$/],
    ['lora', /^Lora, serif$/],
  ];
  for (const [label, want] of fonts) {
    await page.getByRole('radiogroup', { name: 'font' }).getByRole('radio', { name: label, exact: true }).click();
    assert.match((await computed(page)).canvasFont, want, label);
  }
  await page.getByRole('slider', { name: 'font size' }).fill('20');
  assert.equal((await computed(page)).canvasSize, '20px');

  // The faces load from the "/fonts/" files.
  const loaded = await page.evaluate(async () => {
    await Promise.all(['16px Lora', 'italic 16px Lora', '300 16px "DM Mono"', '16px Inter'].map((f) => document.fonts.load(f)));
    return ['16px Lora', 'italic 16px Lora', '300 16px "DM Mono"', '16px Inter'].map((f) => document.fonts.check(f));
  });
  assert.deepEqual(loaded, [true, true, true, true]);

  await page.getByRole('radio', { name: 'dark' }).click();
  await shot(page, 'settings-dark');
  await page.getByRole('button', { name: 'done' }).click();
  await shot(page, 'page-dark');
  await page.getByRole('button', { name: 'memory' }).click();
  await page.locator('.memory-view').waitFor();
  await shot(page, 'memory-dark');
  assert.deepEqual(page.errors, []);
});

test('stored appearance settings are applied at start, clamped or ignored when out of range', async () => {
  const page = await openPage(browser, {
    init: [
      [
        (settings) => {
          window.__DEMO_INVOKE__ = async (cmd, args) => {
            if (cmd === 'get_setting') return settings[args.key] ?? null;
            if (cmd === 'check_onboarding_complete') return true;
            if (cmd === 'get_or_create_today')
              return { page: { id: 'p', date: '2025-01-02', page_number: 1, content_json: null }, lines: [] };
            return null;
          };
        },
        { canvas_tone: 'dark', canvas_font_family: 'dm-mono', canvas_font_size: '30', ui_scale: '3' },
      ],
    ],
  });
  await page.goto(BASE_URL);
  await page.locator('.page-view .prose').waitFor();
  const got = await page.evaluate(() => ({
    tone: document.documentElement.dataset.tone,
    family: document.documentElement.dataset.fontFamily,
    size: getComputedStyle(document.querySelector('.prose')).fontSize,
    rem: getComputedStyle(document.documentElement).fontSize,
    bodyFont: getComputedStyle(document.body).fontFamily,
  }));
  assert.deepEqual(got, { tone: 'dark', family: 'dm-mono', size: '22px', rem: '16px', bodyFont: '"DM Mono", monospace' });

  const scaled = await openPage(browser, {
    init: [
      [
        () =>
          (window.__DEMO_INVOKE__ = async (cmd, a) =>
            cmd === 'get_setting'
              ? a.key === 'ui_scale' ? '1.125' : null
              : cmd === 'get_or_create_today'
                ? { page: { id: 'p', date: '2025-01-02', page_number: 1, content_json: null }, lines: [] }
                : cmd === 'check_onboarding_complete' || null),
        null,
      ],
    ],
  });
  await scaled.goto(BASE_URL);
  await scaled.locator('.page-view .prose').waitFor();
  assert.equal(await scaled.evaluate(() => getComputedStyle(document.documentElement).fontSize), '18px');
  assert.equal(await scaled.evaluate(() => getComputedStyle(document.querySelector('.prose')).fontSize), '16px');
});

async function openWriting(viewport = { width: 1300, height: 800 }) {
  const page = await openPage(browser, { viewport, init: [[() => (window.__mockSeed = (call) => call('mark_onboarding_complete')), null]] });
  await page.goto(BASE_URL);
  await page.locator('.tiptap-editor[contenteditable="true"]').waitFor();
  await page.evaluate(() => document.fonts.ready);
  return page;
}

// Each visible field's placeholder colour (with its opacity) over the field's own background.
const placeholderRatios = (page) =>
  page.evaluate(() => {
    const rgba = (c) => { const [r, g, b, a = 1] = c.match(/rgba?\(([^)]+)\)/)[1].split(/[ ,/]+/).filter(Boolean).map(Number); return [r, g, b, a]; };
    const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
    const backdrop = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) { const c = rgba(getComputedStyle(e).backgroundColor); if (c[3] > 0) layers.unshift(c); if (c[3] >= 1) break; }
      return layers.reduce((under, top) => over(top, under), [255, 255, 255, 1]);
    };
    const lum = (c) => { const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4); return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
    const ratio = (a, b) => { const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const fields = [
      ...[...document.querySelectorAll('input[placeholder], textarea[placeholder]')].filter((el) => !el.value).map((el) => [el, el.placeholder, '::placeholder']),
      ...[...document.querySelectorAll('.is-editor-empty[data-placeholder], .is-empty[data-placeholder]')].map((el) => [el, el.dataset.placeholder, '::before']),
    ];
    return fields.filter(([el]) => shown(el)).map(([el, words, pseudo]) => {
      const st = getComputedStyle(el, pseudo);
      const ink = rgba(st.color);
      ink[3] *= Number(st.opacity || 1);
      const bg = backdrop(el);
      return [words, Math.round(ratio(over(ink, bg), bg) * 100) / 100];
    });
  });

// [screen, its part of the document, how it opens from the page, how it closes]
const SCREENS = [
  ['the page', '.page-view', async () => {}, async () => {}],
  ['memory', '.memory-view', (page) => page.getByRole('button', { name: 'open memory' }).click(), (page) => page.keyboard.press('Control+ArrowDown').then(() => page.locator('.page-view').waitFor())],
  ['the palette', '.palette', (page) => page.keyboard.press('Control+k'), (page) => page.keyboard.press('Escape')],
  ['the shortcut help', '.shortcut-help', (page) => page.getByRole('button', { name: 'keyboard shortcuts' }).click(), (page) => page.keyboard.press('Escape')],
  ['settings', '.modal', (page) => page.getByRole('button', { name: 'settings' }).click(), (page) => page.getByRole('button', { name: 'done' }).click()],
];

test('in every tone each screen passes axe\'s contrast rule and every placeholder reads at 4.5:1', async () => {
  const page = await openWriting();
  for (const [screen, part, open, close] of SCREENS) {
    await open(page);
    await page.locator(part).waitFor();
    for (const tone of ['cream', 'white', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-tone', t), tone);
      const r = await new AxeBuilder({ page }).include(part).withRules(['color-contrast']).analyze();
      const low = r.violations.flatMap((v) => v.nodes.map((n) => `${n.target} at ${n.any[0]?.data?.contrastRatio}:1`));
      assert.deepEqual(low, [], `${screen} in ${tone}`);
      const faint = (await placeholderRatios(page)).filter(([, ratio]) => ratio < 4.5);
      assert.deepEqual(faint, [], `placeholders of ${screen} in ${tone}`);
    }
    await close(page);
  }
  await page.close();
});

// Whether the element's middle is the element itself (or inside it) and not something drawn over
// it; one that lets the pointer through (the notice) takes it for the moment of the look.
const onTop = (page, selector) =>
  page.locator(selector).evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      el.style.setProperty('pointer-events', 'auto', 'important');
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      el.style.removeProperty('pointer-events');
      return el.contains(top);
    }),
  );

// The characters of a control's face that no font draws (each comes out as the missing-glyph box).
const undrawn = (page, selector) =>
  page.locator(selector).evaluateAll((els) => {
    const draw = (text, family) => {
      const c = Object.assign(document.createElement('canvas'), { width: 48, height: 48 });
      const g = c.getContext('2d');
      g.font = `32px ${family}`;
      g.fillText(text, 4, 36);
      return g.getImageData(0, 0, 48, 48).data.join();
    };
    return els.flatMap((el) => {
      const family = getComputedStyle(el).fontFamily;
      const box = draw('\u{10FFFD}', family);
      return [...el.textContent.trim()].filter((ch) => ch.trim() && draw(ch, family) === box).map((ch) => `${el.getAttribute('aria-label')}: ${ch}`);
    });
  });

test('the pinned notice, the shortcut help and the block tools are on top and drawn', async () => {
  const page = await openWriting({ width: 1100, height: 760 });
  await page.locator('.tiptap-editor').click();
  await page.keyboard.type('a line worth pinning');
  await page.keyboard.press('Control+p');
  await page.locator('.editor-toast.shown').waitFor();
  assert.deepEqual(await onTop(page, '.editor-toast.shown'), [true], 'the notice over the page foot');

  await page.getByRole('button', { name: 'keyboard shortcuts' }).click();
  await page.locator('.shortcut-help').waitFor();
  const parts = await onTop(page, '.shortcut-help :is(h2, h3, li)');
  assert.ok(parts.length > 10 && parts.every(Boolean), `every line of the help above the page header: ${parts}`);
  await page.keyboard.press('Escape');

  await page.locator('.tiptap-editor > *').first().hover();
  await page.locator('.block-handles button').first().waitFor();
  assert.deepEqual(await undrawn(page, '.block-handles button'), []);
  assert.ok((await page.locator('.block-handles button[aria-label="copy block"] svg').boundingBox()).width > 8);
  await page.locator('.tiptap-editor > *').first().dblclick();
  await page.locator('.bubble-menu').waitFor();
  assert.deepEqual(await undrawn(page, '.bubble-menu button'), []);
  await page.close();
});
