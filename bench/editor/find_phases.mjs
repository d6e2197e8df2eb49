// Where a find-all's time goes in WebKitGTK, in the real program beside the bare editor
// (webkit_find_phases.py). Not run by `make bench`; run it by hand when the WebKitGTK find figure
// needs explaining:
//
//   node bench/editor/find_phases.mjs
//   PHASES_VARIANTS='["", "direct", "css:.find-count{display:none}"]' node bench/editor/find_phases.mjs
//
// VELBRIN_BIN names the program (default: the release build); PHASES_ROUNDS and PHASES_REPEAT set
// the rounds and the queries of each word in a round.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BLOCKS, HERE, buildEditors, documents } from './harness.mjs';

const bin = process.env.VELBRIN_BIN ?? join(HERE, '..', '..', 'build', 'release', 'backend', 'src', 'desktop', 'velbrin');
if (!existsSync(bin)) {
  console.error(`${bin} is not built`);
  process.exit(2);
}
const { bareOut, cleanup } = await buildEditors();
const dir = mkdtempSync(join(tmpdir(), 'velbrin-bench-find-phases-'));
let status = 1;
try {
  const { own, bare } = documents(BLOCKS);
  writeFileSync(join(dir, 'own.json'), JSON.stringify(own));
  writeFileSync(join(bareOut, 'doc.json'), JSON.stringify(bare));
  const r = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1920x1080x24', 'dbus-run-session', '--', 'python3', join(HERE, 'webkit_find_phases.py'),
      '--binary', bin, '--bare', bareOut, '--own', join(dir, 'own.json'), '--probes', join(HERE, 'probes.js'),
      '--variants', process.env.PHASES_VARIANTS ?? '[""]', '--rounds', process.env.PHASES_ROUNDS ?? '5', '--repeat', process.env.PHASES_REPEAT ?? '5'],
    { stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8', timeout: 30 * 60 * 1000 },
  );
  if (r.status !== 0) console.error((r.stderr ?? '').split('\n').slice(-40).join('\n'));
  status = r.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
  cleanup();
}
process.exit(status);
