#!/usr/bin/env bash
# The editor on a 5,000-block page against a bare TipTap editor: input latency, save cost,
# sustained typing, "/" menu, find-all and a 1 MB paste in headless Chromium, and the same with the
# page opened at launch and its memory in WebKitGTK inside the real program under Xvfb (several
# minutes). VELBRIN_BIN names the program (default: the release build); BENCH_ONLY=chromium or
# BENCH_ONLY=webkitgtk runs one half, BENCH_ONLY=paste the Chromium paste figure alone;
# BENCH_FIGURES=latency,save,sustained,slash,find,paste measures only the Chromium figures named,
# BENCH_WEBKIT_FIGURES=typing,slash,find,paste,memory only the WebKitGTK figures named.
set -euo pipefail
cd "$(dirname "$0")/../.."
node bench/editor/bench.mjs
