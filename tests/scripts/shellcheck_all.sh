#!/usr/bin/env bash
# Runs shellcheck over every shell script of the project: each file under scripts/ and .ci/
# whose first line names sh or bash, and the tests' *.sh. Takes the source folder.
set -uo pipefail
cd "$1" || exit 2
scripts=()
for file in scripts/* .ci/*; do
  [ -f "$file" ] || continue
  if head -n 1 "$file" | grep -Eq '^#!.*\b(ba)?sh\b'; then scripts+=("$file"); fi
done
while IFS= read -r file; do scripts+=("$file"); done < <(find tests -name '*.sh' | sort)
[ ${#scripts[@]} -gt 0 ] || { echo "shellcheck: no shell script found" >&2; exit 2; }
shellcheck --external-sources "${scripts[@]}" && echo "shellcheck: ${#scripts[@]} scripts clean"
