// `npm test`: the unit tests (vitest), then the end-to-end suite in headless Chromium.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { ROOT } from '../e2e/server.mjs';

const run = (args) => spawnSync(process.execPath, args, { cwd: ROOT, stdio: 'inherit' }).status ?? 1;

const unit = run([join(ROOT, 'node_modules', 'vitest', 'vitest.mjs'), 'run']);
const e2e = run([join(ROOT, 'e2e', 'run.mjs')]);
process.exit(unit !== 0 || e2e !== 0 ? 1 : 0);
