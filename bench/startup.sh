#!/usr/bin/env bash
# Launch to first paint of velbrin against a minimal WebKitGTK window, the bridge round trip, and
# launch until today's page shows on the lived-in folder against the empty one, under Xvfb.
# VELBRIN_BIN, VELBRIN_STARTUP_BASELINE and VELBRIN_BENCH_FIXTURE name the programs (default: the
# release build).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VELBRIN_BIN:-build/release/backend/src/desktop/velbrin}"
baseline="${VELBRIN_STARTUP_BASELINE:-build/release/bench/startup_baseline_window}"
fixture="${VELBRIN_BENCH_FIXTURE:-build/release/bench/lived_in_fixture}"
for b in "$bin" "$baseline" "$fixture"; do
  if [ ! -x "$b" ]; then
    echo "startup: $b is not built; skipped"
    exit 0
  fi
done
# The programs' and the session services' own chatter goes to a log; the figures to standard output.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    python3 bench/startup/bench.py --binary "$bin" --baseline "$baseline" --fixture "$fixture" 2>"$log"; then
  tail -20 "$log" >&2
  exit 1
fi
