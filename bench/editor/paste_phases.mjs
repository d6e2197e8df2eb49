// Where the 1 MB web page paste's time goes in WebKitGTK, in the real program beside the bare
// editor with DOMPurify (webkit_paste_phases.py). Not run by `make bench`; run it by hand when the
// WebKitGTK paste figure needs explaining:
//
//   node bench/editor/paste_phases.mjs
//   PHASES_VARIANTS='["", "css:.paste-held{display:none}"]' node bench/editor/paste_phases.mjs
//
// VELBRIN_BIN names the program (default: the release build); PHASES_ROUNDS sets the rounds;
// PHASES_TEXT=1 also pastes the bench's 1 MB of text each round (every stored document is hashed);
// PHASES_DUMP=<expression> prints a value from velbrin's page after each paste.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pasteText, runWebkitProfiler } from './harness.mjs';
import { webPage } from '../frontend/content.mjs';

const dir = mkdtempSync(join(tmpdir(), 'velbrin-paste-phases-'));
let status = 1;
try {
  writeFileSync(join(dir, 'paste.html'), webPage());
  writeFileSync(join(dir, 'paste.txt'), pasteText());
  const text = process.env.PHASES_TEXT ? ['--paste', join(dir, 'paste.txt')] : [];
  status = await runWebkitProfiler('webkit_paste_phases.py', ['--rounds', process.env.PHASES_ROUNDS ?? '3', '--paste-html', join(dir, 'paste.html'), ...text]);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
