#!/usr/bin/env bash
# Runs shellcheck over every shell script of the project (scripts/lib.sh's list of the tree's
# files: tracked, or untracked but not ignored): each file whose first line
# names sh, bash or busybox's sh, wherever it lies, every *.sh, and the bash completion
# (sourced, so without a first line of its own). Takes the source folder.
set -uo pipefail
cd "$1" || exit 2
script_name=shellcheck
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
scripts=()
while IFS= read -r file; do
  [ -f "$file" ] || continue
  if [[ $file == *.sh || $file == *.bash-completion ]] ||
    head -n 1 "$file" | grep -Eq '^#!.*\b(ba)?sh\b'; then
    scripts+=("$file")
  fi
done < <(px_tree_files)
[ ${#scripts[@]} -gt 0 ] || { echo "shellcheck: no shell script found" >&2; exit 2; }
shellcheck --external-sources "${scripts[@]}" && echo "shellcheck: ${#scripts[@]} scripts clean"
