#!/usr/bin/env bash
# velbrin_cli status and search on a plain database of 10,000 pages and 100,000 lines, against
# Debian's sqlite3 running the same statements on the same file in the same run (start-up and the
# open included on both sides). Prints each ratio beside its target of 1.5.
# VELBRIN_CLI_BIN names the program (default: the release build).
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VELBRIN_CLI_BIN:-build/release/backend/src/bin/cli/velbrin_cli}"
if [ ! -x "$bin" ]; then
  echo "cli: $bin is not built; skipped"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/bench.db"
"$bin" --db "$db" status >/dev/null
sqlite3 "$db" <bench/cli/fill.sql

query="orchard"
{
  for s in kCountPagesSql kCountWordsSql kLastWrittenSql; do
    echo "$(python3 bench/cli/statements.py "$s");"
  done
} >"$work/status.sql"
python3 bench/cli/statements.py kSearchSql | sed "s/?1/'$query'/" | sed 's/$/;/' >"$work/search.sql"

# Both sides must answer what the other answers before their times mean anything.
[ "$("$bin" --db "$db" status | head -1)" = "pages: $(sqlite3 "$db" "$(python3 bench/cli/statements.py kCountPagesSql);")" ]
[ "$("$bin" --db "$db" search "$query" | tail -1)" = "$(sqlite3 "$db" <"$work/search.sql" | wc -l) results" ]

run() {  # name, program command, baseline command
  local name="$1" json="$work/$1.json"
  hyperfine --style none --warmup 3 --runs 30 --export-json "$json" -n velbrin_cli "$2" -n sqlite3 "$3" >/dev/null
  python3 - "$name" "$json" <<'PY'
import json, sys
name, path = sys.argv[1], sys.argv[2]
r = {x["command"]: x["mean"] for x in json.load(open(path))["results"]}
ratio = r["velbrin_cli"] / r["sqlite3"]
print(f"{name}: velbrin_cli {r['velbrin_cli'] * 1000:.2f} ms, sqlite3 {r['sqlite3'] * 1000:.2f} ms, "
      f"ratio {ratio:.2f} (target <= 1.5){'' if ratio <= 1.5 else '  ABOVE TARGET'}")
PY
}
run status "$bin --db $db status" "sqlite3 $db <$work/status.sql"
run search "$bin --db $db search $query" "sqlite3 $db <$work/search.sql"
