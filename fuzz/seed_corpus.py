#!/usr/bin/env python3
"""Writes the first seed inputs of the wire, qr, seed and dispatch targets from the tests' own fixtures.

The single-line raw string literals of the named test files are the bodies; the wire target gets
each body under every reader's selector byte, plus gzip snapshot bodies; the dispatch target gets
each argument text of the dispatcher's and the records' tests as the arguments of a bridge message
for each of its commands. Run once, then minimise
with the fuzzer's -merge=1 into fuzz/corpus/<name>:
    python3 fuzz/seed_corpus.py /tmp/seeds && build/fuzz/fuzz/fuzz_wire -merge=1 fuzz/corpus/wire /tmp/seeds/wire
"""
import gzip
import hashlib
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
RAW = re.compile(r'R"\((.*?)\)"')
WIRE_READERS = 11


def literals(*paths):
    out = []
    for p in paths:
        with open(os.path.join(ROOT, p), encoding="utf-8") as f:
            for line in f:
                out.extend(m.group(1) for m in RAW.finditer(line))
    return [s.encode() for s in dict.fromkeys(out)]


def put(folder, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, hashlib.sha1(data).hexdigest()), "wb") as f:
        f.write(data)


def main(out):
    wire = literals("backend/src/sync/wire/wire_test.cpp", "backend/src/sync/wire/snapshot_test.cpp",
                    "backend/src/sync/wire/remote_op_test.cpp")
    wire += [b'{"need_upload":["h"],"ack":[{"blob_hash":"h","user_seq":3}]}', b'{"user_seq":9}',
             b'{"devices":[{"device_id":"d","name":"n","created_at":1,"last_seen_at":2,"revoked":false}]}',
             b'{"used_bytes":1,"limit_bytes":2}', b'{"email":"a@b.c","verified":true}', b"120", b" 7 ",
             b'{"current_epoch":1,"recovery_kex_pub":null,"keys":[{"epoch":1,"wrapped_es":"AQI="}]}']
    for body in wire:
        for sel in range(WIRE_READERS):
            put(os.path.join(out, "wire"), bytes([sel]) + body)
    snap = b'{"v":1,"user_seq":42,"taken_at_ms":1000,"tables":{"pages":[{"id":"p","n":7,"score":null}]}}'
    put(os.path.join(out, "wire"), bytes([10]) + gzip.compress(snap))
    put(os.path.join(out, "wire"), bytes([10]) + gzip.compress(b"0" * 100000))

    qr = literals("backend/src/sync/wire/wire_test.cpp", "backend/src/sync/pairing_commands/pairing_commands_test.cpp")
    qr += [b'{"relay":"https://relay.example","uid":"u1","tok":"0c1b9a52-5b8e-4f0e-9a51-3f1f3b2d8e11",'
           b'"sec":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}',
           b' {"relay":"http://127.0.0.1:8080","uid":"u","tok":"t"}\n', b'["https://r","u","t",null]']
    for body in qr:
        put(os.path.join(out, "qr"), body)

    for body in literals("backend/src/bin/cli/seed_format_test.cpp"):
        put(os.path.join(out, "seed"), body)

    commands = ["read_text", "read_opt_text", "read_integer", "read_u32", "read_boolean", "read_bytes",
                "read_opt_bytes", "read_text_list", "read_record", "read_line_input", "read_several",
                "read_several_async"]
    args = [a for a in literals("backend/src/dispatch/dispatch_test.cpp", "backend/src/models/records_test.cpp",
                                "backend/src/models/save_line_input_test.cpp") if a.lstrip().startswith((b"{", b"["))]
    args += [b'{"k":{"text":"a","opt_text":null,"integer":1,"opt_integer":2,"boolean":true,"opt_boolean":null}}',
             b'{"pageId":"p","input":{"text":"a","state":"s"},"files":[{"path":"a.md","content":"x"}],'
             b'"images":[{"srcPath":"/a.png","destFilename":"a.png"}],"image":null,"bytes":[1,2,255],"limit":7}']
    for i, a in enumerate(args):
        for cmd in commands if i >= len(args) - 2 else commands[i % len(commands):][:3]:
            put(os.path.join(out, "dispatch"), b'{"v":1,"kind":"invoke","cmd":"' + cmd.encode() + b'","args":' + a + b'}')
    put(os.path.join(out, "dispatch"), b'{"v":1,"kind":"invoke","cmd":"read_text"}')
    put(os.path.join(out, "dispatch"), b'{"v":1,"kind":"listen","event":"x"}')


if __name__ == "__main__":
    main(sys.argv[1])
