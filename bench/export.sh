#!/usr/bin/env bash
# The trail folder export of 5,000 pages with 500 images from the settings panel of the real
# program, against a plain script writing the same bytes and copying the same images in the same
# run, under Xvfb. VELBRIN_BIN and VELBRIN_TRAIL_EXPORT_FIXTURE name the programs (default: the
# release build).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VELBRIN_BIN:-build/release/backend/src/desktop/velbrin}"
fixture="${VELBRIN_TRAIL_EXPORT_FIXTURE:-build/release/bench/trail_export_fixture}"
for b in "$bin" "$fixture"; do
  if [ ! -x "$b" ]; then
    echo "export: $b is not built; skipped"
    exit 0
  fi
done
# The program's and the session services' own chatter goes to a log; the figures to standard output.
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    python3 bench/export/trail_folder.py --binary "$bin" --fixture "$(realpath "$fixture")" 2>"$log"; then
  tail -20 "$log" >&2
  exit 1
fi
