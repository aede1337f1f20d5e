#!/usr/bin/env bash
# Holds every C++ source of the tree (scripts/lib.sh's list: tracked, or untracked but not
# ignored) to .clang-format: nothing that a format pass would change.
# Include blocks whose order matters (the Windows SDK's headers after sdk.h) are fenced with
# "clang-format off". Takes the source folder.
set -uo pipefail
cd "$1" || exit 2
script_name=format
# shellcheck source=scripts/lib.sh
. scripts/lib.sh
mapfile -t sources < <(px_tree_files | grep -E '\.(cpp|h|hpp|cc|inl)$')
[ ${#sources[@]} -gt 0 ] || { echo "format: no source found" >&2; exit 2; }
clang-format --dry-run -Werror "${sources[@]}" && echo "format: ${#sources[@]} sources as .clang-format has them"
