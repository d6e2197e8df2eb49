#!/usr/bin/env bash
# Captures the first seed inputs of the merge and trailcheck targets from their tests' own runs,
# into the folder given (then minimise into fuzz/corpus/<name> with the fuzzer's -merge=1):
#
#   bash fuzz/capture_seeds.sh /tmp/seeds
#   build/fuzz/fuzz/fuzz_merge -merge=1 -use_counters=0 fuzz/corpus/merge /tmp/seeds/merge
#
# merge: every operation sync_merge_test hands to the merge, read at a breakpoint under gdb, as
#   the target's lines (kind selector, payload); the operations one test case merged on one
#   connection also go in together, up to six to an input.
# trailcheck: every database file trailcheck_test makes, taken as the program is started on it
#   (a stand-in program copies it, then runs the real one), with its write-ahead log folded in,
#   512-byte pages and the schema version this trailcheck reads, so each seed is a whole audit.
# Needs the debug build of both tests, gdb and Debian's sqlite3.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "$1")
build=build/debug
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/merge" "$out/trailcheck" "$tmp/merge" "$tmp/trailcheck"

cat >"$tmp/dump.py" <<EOF
import gdb, os
n = [0]
class At(gdb.Breakpoint):
    def stop(self):
        f = gdb.selected_frame()
        kind, text, conn = f.read_var('op_kind'), f.read_var('text'), f.read_var('conn')
        mem = gdb.selected_inferior().read_memory
        k = mem(int(kind['_M_str']), int(kind['_M_len'])).tobytes() if int(kind['_M_len']) else b''
        p = mem(int(text['_M_str']), int(text['_M_len'])).tobytes() if int(text['_M_len']) else b''
        n[0] += 1
        with open(os.path.join('$tmp/merge', '%06d' % n[0]), 'wb') as fh:
            fh.write(k + b'\0' + ('%x' % int(conn.address)).encode() + b'\0' + p)
        return False
# the line after the payload text is made, in apply_remote_op
At('merge.cpp:' + str(next(i for i, l in enumerate(open('backend/src/sync/merge/merge.cpp'), 1) if 'document_too_deep(text)' in l)))
gdb.execute('run')
EOF
ASAN_OPTIONS=detect_leaks=0 gdb -batch -nx -x "$tmp/dump.py" --args "$build/backend/src/sync/merge/sync_merge_test" >/dev/null
python3 - "$tmp/merge" "$out/merge" <<'EOF'
import hashlib, os, sys
kinds = ["pin_op", "page_yjs", "page_blob", "tombstone", "setting_op", "lineage_op", "attachment_blob"]
src, out = sys.argv[1:]
def put(data):
    with open(os.path.join(out, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)
calls = []
for name in sorted(os.listdir(src)):
    kind, conn, payload = open(os.path.join(src, name), "rb").read().split(b"\0", 2)
    sel = kinds.index(kind.decode()) if kind.decode() in kinds else 7
    line = bytes([0x30 + sel]) + payload.replace(b"\n", b" ")
    if len(line) <= 4096:
        calls.append((conn, line))
        put(line)
i = 0
while i < len(calls):
    j = i
    while j < len(calls) and calls[j][0] == calls[i][0]:
        j += 1
    group = [line for _, line in calls[i:j]]
    for s in range(0, len(group), 6):
        if len(group[s:s + 6]) > 1:
            put(b"\n".join(group[s:s + 6]))
    i = j
EOF

prog="$build/backend/src/bin/trailcheck/trailcheck"
mv "$prog" "$prog.real"
trap 'mv "$prog.real" "$prog"; rm -rf "$tmp"' EXIT
cat >"$prog" <<EOF
#!/bin/bash
d=\$(mktemp -d "$tmp/trailcheck/XXXXXX")
if [ -f "\$1" ]; then cp "\$1" "\$d/db"; [ -f "\$1-wal" ] && cp "\$1-wal" "\$d/db-wal"; fi
exec "$(realpath "$prog").real" "\$@"
EOF
chmod +x "$prog"
"$build/backend/src/bin/trailcheck/trailcheck_test" >/dev/null || true
for d in "$tmp"/trailcheck/*/; do
  [ -f "$d/db" ] || continue
  sqlite3 "$d/db" "PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM; PRAGMA user_version=36;" >/dev/null 2>&1 || continue
  cp "$d/db" "$out/trailcheck/$(sha1sum "$d/db" | cut -c1-40)"
done
