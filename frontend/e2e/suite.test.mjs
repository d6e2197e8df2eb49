// The end-to-end suite: every *.e2e.mjs file, in one process sharing one headless Chromium.
// VELBRIN_E2E_ONLY=root,phone_page runs only the named files (without the .e2e.mjs suffix).
import { after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { closeSharedBrowser, takeUncaughtErrors } from './browser.mjs';

// A page that throws without catching fails the test it happened in, whatever the test checks.
afterEach(() => assert.deepEqual(takeUncaughtErrors(), [], 'uncaught errors in the page'));
after(async () => {
  await closeSharedBrowser();
  assert.deepEqual(takeUncaughtErrors(), [], 'uncaught errors in the page after the last test');
});

const here = dirname(fileURLToPath(import.meta.url));
const only = (process.env.VELBRIN_E2E_ONLY ?? '')
  .split(',')
  .map((n) => n.trim())
  .filter(Boolean);
const picked = (n) => only.length === 0 || only.includes(n.replace(/\.e2e\.mjs$/, ''));
for (const f of readdirSync(here).filter((n) => n.endsWith('.e2e.mjs') && picked(n)).sort()) {
  await import(pathToFileURL(`${here}/${f}`).href);
}
