#!/usr/bin/env bash
# B's save to A's page showing the text, with two real velbrin programs paired through a relay on
# 127.0.0.1, against the engine's own B-to-A latency in the same run, under Xvfb. VELBRIN_BIN and
# VELBRIN_RELAY_BIN name the programs (default: the release build).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VELBRIN_BIN:-build/release/backend/src/desktop/velbrin}"
relay="${VELBRIN_RELAY_BIN:-build/release/relay/velbrin_relay}"
for b in "$bin" "$relay"; do
  if [ ! -x "$b" ]; then
    echo "sync_ui: $b is not built; skipped"
    exit 0
  fi
done
# The programs' and the session services' own chatter goes to a log; the figures to standard output.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! xvfb-run -a -s "-screen 0 3200x1200x24" dbus-run-session -- \
    python3 bench/sync_ui/bench.py --binary "$bin" --relay "$relay" 2>"$log"; then
  tail -20 "$log" >&2
  exit 1
fi
