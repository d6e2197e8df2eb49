#!/usr/bin/env bash
# Input latency and save cost of a 5,000-block page against a bare TipTap editor (about a minute).
set -euo pipefail
cd "$(dirname "$0")/../.."
node bench/editor/bench.mjs
