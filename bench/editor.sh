#!/usr/bin/env bash
# The editor on a 5,000-block page beside a bare editor, in Chromium and in WebKitGTK.
set -euo pipefail
exec bash "$(dirname "$0")/editor/run.sh" "$@"
