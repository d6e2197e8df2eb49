// The look switches only through the root handles; computed colours and fonts prove it.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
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
