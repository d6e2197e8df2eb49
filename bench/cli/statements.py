"""Prints one of velbrin_cli's own SQL statements, read from the header that holds them, so the
benchmark's sqlite3 baseline runs exactly the text the program runs.

  python3 bench/cli/statements.py kSearchSql
"""
import re
import sys
from pathlib import Path

HEADER = Path(__file__).resolve().parents[2] / "backend/src/bin/cli/report.h"
text = HEADER.read_text(encoding="utf-8")
m = re.search(r"inline constexpr std::string_view " + re.escape(sys.argv[1]) + r"\s*=\s*((?:\"(?:[^\"\\]|\\.)*\"\s*)+);", text)
if not m:
    sys.exit(f"statements: no {sys.argv[1]} in {HEADER}")
pieces = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", m.group(1))
print("".join(p.encode("utf-8").decode("unicode_escape") for p in pieces))
