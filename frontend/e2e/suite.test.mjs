// The end-to-end suite: every *.e2e.mjs file, in one process sharing one headless Chromium.
import { after } from 'node:test';
import { readdirSync } from 'node:fs';
import { dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { closeSharedBrowser } from './browser.mjs';

after(closeSharedBrowser);

const here = dirname(fileURLToPath(import.meta.url));
for (const f of readdirSync(here).filter((n) => n.endsWith('.e2e.mjs')).sort()) {
  await import(pathToFileURL(`${here}/${f}`).href);
}
