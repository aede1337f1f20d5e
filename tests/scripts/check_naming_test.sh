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
  # The old k kept in upper case reads as a word to clang-tidy: the check refuses it itself.
  'usb/kept_k.cpp|constexpr int K_MAX_CHUNK = 4; int F() { return K_MAX_CHUNK; }|K_MAX_CHUNK'
  'usb/kept_k_member.h|struct Fixture { static constexpr unsigned K_ALWAYS = ~0u; };|K_ALWAYS'
  # Types, enumerators and functions in upper camel case.
  'usb/fine_kinds.cpp|enum class RunFailure { DeviceNotFound, TooFewFiles }; struct ChunkPlan { int chunks = 0; }; using ChunkList = int; int ReadMemory() { return static_cast<int>(RunFailure::TooFewFiles) + ChunkList{ChunkPlan{}.chunks}; }|'
  'usb/upper_enumerator.cpp|enum class RunFailure { DEVICE_NOT_FOUND }; int F() { return static_cast<int>(RunFailure::DEVICE_NOT_FOUND); }|DEVICE_NOT_FOUND'
  'usb/k_enumerator.cpp|enum class RunFailure { kDeviceNotFound }; int F() { return static_cast<int>(RunFailure::kDeviceNotFound); }|kDeviceNotFound'
  'usb/lower_enum.cpp|enum class run_failure { DeviceNotFound }; int F() { return static_cast<int>(run_failure::DeviceNotFound); }|run_failure'
  'usb/snake_function.cpp|int read_memory() { return 0; }|read_memory'
  'usb/lower_method.cpp|class CUsbDevice { public: int readMemory() { return 0; } };|readMemory'
  'usb/snake_struct.cpp|struct chunk_plan { int chunks = 0; }; int F() { return chunk_plan{}.chunks; }|chunk_plan'
  'usb/snake_alias.cpp|using chunk_list = int; chunk_list F() { return 0; }|chunk_list'
  # Names that a test framework or the C++ library gives: Google Benchmark's prefix, a
  # smart pointer's get.
  'bench/bench.cpp|void BM_ReadRegion() {} class Owner { public: int* get() const { return nullptr; } };|'
)
# Judges one row in a tree of its own, $tree/<row>; prints what went wrong, if anything.
judge() {  # row number, row
    local root=$tree/$1 file text wanted output status
    IFS='|' read -r file text wanted <<<"$2"
    mkdir -p "$root/src/$(dirname "$file")" "$root/src/platform/linux" "$root/build"
    cp "$rules" "$root/src/.clang-tidy"
    printf 'class Holder { int toolDir_ = 0; public: int Get() const { return toolDir_; } };\n' \
        >"$root/src/platform/linux/holder.h"
    printf '%b\n' "$text" >"$root/src/$file"  # \n: a new line
    printf '[{"directory": "%s", "file": "%s", "command": "c++ -std=c++17 -I%s -c %s"}]\n' \
        "$root/build" "$root/src/$file" "$root/src" "$root/src/$file" >"$root/build/compile_commands.json"
    output=$("$check" "$root/src" "$root/build" 2>&1)
    status=$?
    if [ -z "$wanted" ]; then
        [ $status -eq 0 ] || { echo "FAIL $file: the check refused good names:"; echo "$output"; }
    elif [ $status -ne 1 ] || ! grep -q "'$wanted'" <<<"$output"; then
        echo "FAIL $file: wanted exit 1 naming '$wanted', got $status:"; echo "$output"
    fi
}
# The rows run side by side, as many at a time as there are processors.
jobs=$(nproc 2>/dev/null || echo 2)
for i in "${!cases[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
    judge "$i" "${cases[$i]}" >"$tree/$i.said" &
done
wait
for i in "${!cases[@]}"; do
    if [ -s "$tree/$i.said" ]; then
        cat "$tree/$i.said"
        failures=$((failures + 1))
    fi
done
# A source that passed is not parsed again until it or a header it includes changes: a name
# planted in the header later is found all the same. A small ninja build gives the check the
# dependency list it reads.
stamps() {  # what the last run said of its parsing
    sed -n 's/.*(\([0-9]*\) parsed.*/\1/p' <<<"$1"
}
root=$tree/stamps
mkdir -p "$root/src/usb" "$root/build"
cp "$rules" "$root/src/.clang-tidy"
printf 'constexpr int MAX_CHUNK = 4;\n' >"$root/src/usb/chunk.h"
printf '#include "usb/chunk.h"\nint F() { return MAX_CHUNK; }\n' >"$root/src/usb/read.cpp"
cat >"$root/build/build.ninja" <<'NINJA'
rule cxx
  command = c++ -std=c++17 -I../src -MD -MF $out.d -c $in -o $out
  depfile = $out.d
  deps = gcc
build read.o: cxx ../src/usb/read.cpp
NINJA
printf '[{"directory": "%s", "file": "../src/usb/read.cpp", "command": "c++ -std=c++17 -I../src -c ../src/usb/read.cpp"}]\n' \
    "$root/build" >"$root/build/compile_commands.json"
said=()
if (cd "$root/build" && ninja >/dev/null); then
    said+=("$("$check" "$root/src" "$root/build" 2>&1)|$?")
    said+=("$("$check" "$root/src" "$root/build" 2>&1)|$?")
    printf 'constexpr int kMaxChunk = 4;\n' >>"$root/src/usb/chunk.h"
    said+=("$("$check" "$root/src" "$root/build" 2>&1)|$?")
    expected=("1|0" "0|0" "|1")
    for i in 0 1 2; do
        run=${said[$i]}
        got="$(stamps "${run%|*}")|${run##*|}"
        if [ "$got" != "${expected[$i]}" ] || { [ "$i" = 2 ] && ! grep -q "'kMaxChunk'" <<<"$run"; }; then
            echo "FAIL stamps, run $((i + 1)): wanted parsed|status ${expected[$i]} (the third naming kMaxChunk), got $got:"
            echo "${run%|*}"
            failures=$((failures + 1))
        fi
    done
else
    echo "FAIL stamps: the small ninja build did not build"
    failures=$((failures + 1))
fi

[ $failures -eq 0 ] && echo "check-naming: every planted name judged as it should be (${#cases[@]} rows), and a stamp kept only while its source and headers stay"
exit $((failures > 0))
