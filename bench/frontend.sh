#!/usr/bin/env bash
# Front-end bundle size and first paint of the page view against a bare Vite + Svelte page.
set -euo pipefail
cd "$(dirname "$0")/.."
node bench/frontend/bench.mjs
