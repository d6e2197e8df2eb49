// Where a find-all's time goes in WebKitGTK, in the real program beside the bare editor
// (webkit_find_phases.py). Not run by `make bench`; run it by hand when the WebKitGTK find figure
// needs explaining:
//
//   node bench/editor/find_phases.mjs
//   PHASES_VARIANTS='["", "direct", "css:.find-count{display:none}"]' node bench/editor/find_phases.mjs
//
// VELBRIN_BIN names the program (default: the release build); PHASES_ROUNDS and PHASES_REPEAT set
// the rounds and the queries of each word in a round.
import { runWebkitProfiler } from './harness.mjs';

process.exit(await runWebkitProfiler('webkit_find_phases.py', ['--rounds', process.env.PHASES_ROUNDS ?? '5', '--repeat', process.env.PHASES_REPEAT ?? '5']));
