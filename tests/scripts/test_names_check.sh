#!/usr/bin/env bash
# Every CTest name of this build reads the same in every build: a parameterised case that
# GoogleTest cannot print shows its parameter's bytes, pointers among them, in its name, which
# then changes from build to build (and a filter or a label by name no longer finds it). Such a
# suite needs a PrintTo for its parameter. Takes the ctest program and the build folder.
set -uo pipefail
ctest=$1
build=$2
names=$("$ctest" --test-dir "$build" -N 2>&1) || { echo "$names" >&2; exit 2; }
bytes=$(grep -E 'Test +#[0-9]+: .*([0-9]+-byte object <|0x[0-9a-fA-F]{10,})' <<<"$names")
if [ -n "$bytes" ]; then
  echo "test names with a parameter's bytes (give its suite a PrintTo):" >&2
  echo "$bytes" >&2
  exit 1
fi
echo "test names: $(grep -cE 'Test +#[0-9]+:' <<<"$names") names, none with a parameter's bytes"
