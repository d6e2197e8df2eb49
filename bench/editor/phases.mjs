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
import { runWebkitProfiler } from './harness.mjs';

process.exit(await runWebkitProfiler('webkit_phases.py', ['--rounds', process.env.PHASES_ROUNDS ?? '3', '--keys', process.env.PHASES_KEYS ?? '40']));
