// Runs the end-to-end suite: builds when needed, serves dist on 127.0.0.1 and runs every
// e2e/*.e2e.mjs under node's test runner in one headless Chromium. Exits non-zero on any failure.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { ROOT, ensureBuilt, startPreview } from './server.mjs';

ensureBuilt();
const server = await startPreview();
let status = 1;
try {
  const r = spawnSync(process.execPath, ['--test', join('e2e', 'suite.test.mjs')], {
    cwd: ROOT,
    stdio: 'inherit',
    env: { ...process.env, VELBRIN_E2E_URL: server.url },
  });
  status = r.status ?? 1;
} finally {
  await server.stop();
}
process.exit(status);
