#!/usr/bin/env bash
# Plants one small source at a time, under the project's .clang-tidy, in an otherwise empty tree
# and runs scripts/check-naming on it: names as the rules have them pass, each wrong one fails
# with a line that names it. Takes the check and the source folder (for .clang-tidy).
set -uo pipefail
check=$1
rules=$2/.clang-tidy
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

failures=0
# file | its text | the name the check must report ("" when it must pass)
cases=(
  'usb/fine.cpp|constexpr int MAX_CHUNK = 4; class C { int isOpen = 0; public: int devicePath = 0; }; int F() { C c; return MAX_CHUNK + c.devicePath; }|'
  'usb/k_constant.cpp|constexpr int kMaxChunk = 4; int F() { return kMaxChunk; }|kMaxChunk'
  'usb/lower_constant.cpp|static const int maxChunk = 4; int F() { return maxChunk; }|maxChunk'
  'usb/local_constexpr.cpp|int F() { constexpr int rounds = 3; return rounds; }|rounds'
  'usb/suffixed_member.cpp|class C { int isOpen_ = 0; public: int Get() const { return isOpen_; } };|isOpen_'
  'usb/prefixed_member.cpp|class C { int m_isOpen = 0; public: int Get() const { return m_isOpen; } };|m_isOpen'
  'usb/public_field.cpp|struct S { int DevicePath; };|DevicePath'
  'platform/linux/header_member.cpp|#include "platform/linux/holder.h"\nint F() { return Holder().Get(); }|toolDir_'
)
for row in "${cases[@]}"; do
    IFS='|' read -r file text wanted <<<"$row"
    rm -rf "$tree/src" "$tree/build"
    mkdir -p "$tree/src/$(dirname "$file")" "$tree/src/platform/linux" "$tree/build"
    cp "$rules" "$tree/src/.clang-tidy"
    printf 'class Holder { int toolDir_ = 0; public: int Get() const { return toolDir_; } };\n' \
        >"$tree/src/platform/linux/holder.h"
    printf '%b\n' "$text" >"$tree/src/$file"  # \n: a new line
    printf '[{"directory": "%s", "file": "%s", "command": "c++ -std=c++17 -I%s -c %s"}]\n' \
        "$tree/build" "$tree/src/$file" "$tree/src" "$tree/src/$file" >"$tree/build/compile_commands.json"
    output=$("$check" "$tree/src" "$tree/build" 2>&1)
    status=$?
    if [ -z "$wanted" ]; then
        [ $status -eq 0 ] || { echo "FAIL $file: the check refused good names:"; echo "$output"; failures=$((failures + 1)); }
    elif [ $status -ne 1 ] || ! grep -q "'$wanted'" <<<"$output"; then
        echo "FAIL $file: wanted exit 1 naming '$wanted', got $status:"; echo "$output"
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] && echo "check-naming: every planted name judged as it should be (${#cases[@]} rows)"
exit $((failures > 0))
