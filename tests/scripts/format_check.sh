#!/usr/bin/env bash
# Holds every tracked C++ source to .clang-format: nothing that a format pass would change.
# Include blocks whose order matters (the Windows SDK's headers after sdk.h) are fenced with
# "clang-format off". Takes the source folder.
set -uo pipefail
cd "$1" || exit 2
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc' '*.inl' 2>/dev/null)
[ ${#sources[@]} -gt 0 ] || { echo "format: no tracked source found (not a git clone?)" >&2; exit 2; }
clang-format --dry-run -Werror "${sources[@]}" && echo "format: ${#sources[@]} sources as .clang-format has them"
