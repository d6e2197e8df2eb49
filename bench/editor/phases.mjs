// Where a typed key's time goes in WebKitGTK, in the real program beside the bare editor
// (webkit_phases.py). Not run by `make bench`; run it by hand when the WebKitGTK typing figure
// needs explaining:
//
//   node bench/editor/phases.mjs
//   PHASES_VARIANTS='["", "css:.page-body{box-shadow:none}"]' node bench/editor/phases.mjs
//
// VELBRIN_BIN names the program (default: the release build); PHASES_ROUNDS and PHASES_KEYS set
// the rounds and the letters typed in each. PHASES_PERF=<folder> records each round with perf and
// prints the CPU per typed letter by kind of thread (PHASES_IDLE=<seconds> adds the page left
// alone); PHASES_DUMP=<expression> prints a value from the page after each round; PHASES_SHOT=
// <folder> keeps a picture of the screen after each round (WEBKIT_SHOW_COMPOSITING_DEBUG_VISUALS=1
// draws the engine's layers and tiles in it).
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
const dir = mkdtempSync(join(tmpdir(), 'velbrin-bench-phases-'));
let status = 1;
try {
  const { own, bare } = documents(BLOCKS);
  writeFileSync(join(dir, 'own.json'), JSON.stringify(own));
  writeFileSync(join(bareOut, 'doc.json'), JSON.stringify(bare));
  const r = spawnSync(
    'xvfb-run',
    ['-a', '-s', '-screen 0 1920x1080x24', 'dbus-run-session', '--', 'python3', join(HERE, 'webkit_phases.py'),
      '--binary', bin, '--bare', bareOut, '--own', join(dir, 'own.json'), '--probes', join(HERE, 'probes.js'),
      '--variants', process.env.PHASES_VARIANTS ?? '[""]', '--rounds', process.env.PHASES_ROUNDS ?? '3', '--keys', process.env.PHASES_KEYS ?? '40'],
    { stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8', timeout: 30 * 60 * 1000 },
  );
  if (r.status !== 0) console.error((r.stderr ?? '').split('\n').slice(-40).join('\n'));
  status = r.status ?? 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
  cleanup();
}
process.exit(status);
