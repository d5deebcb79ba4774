#!/bin/sh
# Usage: check_exports.sh <libukeylink.so> <list of names>
# The library's dynamic symbol table must hold exactly the listed functions and nothing else
# (no C++ symbol, no helper, no data).
set -eu
lib=$1
names=$2
actual=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort)
expected=$(sort "$names")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $names:"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/ukeylink_expected.$$"
  printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/ukeylink_expected.$$" - || true
  rm -f "${TMPDIR:-/tmp}/ukeylink_expected.$$"
  exit 1
fi
# Every one of them is a function (type T), never data.
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" { print }')
if [ -n "$others" ]; then
  echo "exported symbols that are not functions:"; echo "$others"; exit 1
fi
echo "$(printf '%s\n' "$actual" | wc -l) SKF functions exported, nothing else"
