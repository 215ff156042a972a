#!/usr/bin/env bash
# Makes SQLite's one-file form (sqlite3.c and sqlite3.h) from its source tree
# with the tree's own make rules (they need tclsh and a C compiler for this
# machine).  Usage: cmake/windows/sqlite-amalgamation.sh <source tree> <folder>
set -euo pipefail

TOP="$(realpath "$1")"
OUT="$(realpath -m "$2")"
if [ -e "$OUT/sqlite3.c" ] && [ -e "$OUT/sqlite3.h" ] && [ "$OUT/sqlite3.c" -nt "$TOP/main.mk" ]; then
  exit 0
fi
rm -rf "$OUT.tmp"
mkdir -p "$OUT.tmp"
make -s -C "$OUT.tmp" -f "$TOP/main.mk" TOP="$TOP" BCC=cc TCC=cc TCLSH_CMD=tclsh NAWK=awk AR=ar \
  sqlite3.c >"$OUT.tmp/make.log" 2>&1 || { cat "$OUT.tmp/make.log" >&2; exit 1; }
mkdir -p "$OUT"
mv "$OUT.tmp/sqlite3.h" "$OUT.tmp/sqlite3.c" "$OUT/"
rm -rf "$OUT.tmp"
