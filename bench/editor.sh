#!/usr/bin/env bash
# Editor input latency and save cost on a 5,000-block document, beside a bare editor.
set -euo pipefail
exec bash "$(dirname "$0")/editor/run.sh" "$@"
