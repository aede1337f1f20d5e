#!/usr/bin/env bash
# Builds the Debian package with scripts/package into BUILD_FOLDER, unpacks it into a temporary
# folder and checks what a user gets: the files and their modes, the udev rule, manual pages
# that render and describe every option the programs take, the declared dependencies, no test
# hook in the programs, the hardening of the binaries, the changelog's version, and lintian's
# verdict.
#   package_test.sh SOURCE_FOLDER BUILD_FOLDER
set -euo pipefail
source_dir=$1
build_dir=$2

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/px-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

deb=$("$source_dir/scripts/package" --werror "$build_dir" | tail -n 1)
[ -f "$deb" ] || { echo "FAILED: scripts/package left no package ($deb)" >&2; exit 1; }
echo "package: $deb"
root=$work/root
dpkg-deb -x "$deb" "$root"

# --- files, owners and modes -------------------------------------------------------------------
rule=$(cd "$root" && find . -name 70-px-k31a.rules -printf '%P\n')
case "$rule" in
  lib/udev/rules.d/70-px-k31a.rules | usr/lib/udev/rules.d/70-px-k31a.rules) ;;
  *) fail "the udev rule is not where udev reads packaged rules: '$rule'" ;;
esac
expected_files=$(sort <<EOF_FILES
-rwxr-xr-x root/root ./usr/bin/px-k31a-read
-rwxr-xr-x root/root ./usr/bin/px-k31a-sim
-rw-r--r-- root/root ./usr/share/doc/px-k31a-read/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/px-k31a-read/copyright
-rw-r--r-- root/root ./usr/share/man/man1/px-k31a-read.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/px-k31a-sim.1.gz
-rw-r--r-- root/root ./$rule
EOF_FILES
)
actual_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
if [ "$actual_files" != "$expected_files" ]; then
  fail "the package's files differ:"
  diff <(echo "$expected_files") <(echo "$actual_files") >&2 || true
fi
bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$bad_dirs" ] || fail "folders with other modes or owners: $bad_dirs"
cmp -s "$root/$rule" "$source_dir/platform/linux/libusb/70-px-k31a.rules" ||
  fail "the packaged udev rule differs from platform/linux/libusb/70-px-k31a.rules"

# --- the programs run from the package and agree on its version ---------------------------------
# The programs that take --help and --version; each is held to its manual page below.
programs_with_options=(px-k31a-read px-k31a-sim)
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%-*}
for program in "${programs_with_options[@]}"; do
  out=$(cd "$work" && env -u USBIP_SERVERS "$root/usr/bin/$program" --version) ||
    fail "$program --version exited with $?"
  [ "$out" = "$program $upstream" ] || fail "$program --version says '$out', the package is $version"
done
changelog_top=$(zcat "$root/usr/share/doc/px-k31a-read/changelog.Debian.gz" | sed -n 1p)
[[ "$changelog_top" == "px-k31a-read ($version) "* ]] ||
  fail "the changelog's top entry '$changelog_top' is not version $version"
head -n 1 "$root/usr/share/doc/px-k31a-read/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"

# --- manual pages: they render without complaint and describe every option ----------------------
for program in px-k31a-read px-k31a-sim; do
  page=$root/usr/share/man/man1/$program.1.gz
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
    fail "man -l $program.1.gz failed"
  [ -z "$warnings" ] || fail "man -l $program.1.gz warns: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  grep -q "^NAME" <<<"$text" || fail "$program.1 renders no NAME section"
  [[ " ${programs_with_options[*]} " == *" $program "* ]] || continue
  help=$(cd "$work" && env -u USBIP_SERVERS "$root/usr/bin/$program" --help) ||
    fail "$program --help exited with $?"
  options=$(grep -oE '^ +(-[a-zA-Z], )?--[a-z0-9-]+' <<<"$help" | grep -oE -- '--[a-z0-9-]+' | sort -u || true)
  [ -n "$options" ] || fail "$program --help lists no options"
  for option in $options; do
    grep -qF -- "$option" <<<"$text" ||
      fail "$program --help offers $option, which its manual page does not describe"
  done
done

# --- dependencies: computed from the libraries, plus the 7-Zip program -----------------------------
depends=$(dpkg-deb -f "$deb" Depends)
names=" $(sed -E 's/ *\([^)]*\)//g; s/,/ /g' <<<"$depends") "
for needed in p7zip-full libc6 libstdc++6 libqt5core5a libusb-1.0-0; do
  [[ "$names" == *" $needed "* ]] || fail "Depends lacks $needed: $depends"
done

# --- no test hook in the shipped programs ------------------------------------------------------
# The tests' seams (tests/support/test_seams.h) and fakes are never linked into a shipped program.
# The package's binaries are stripped, so the build's own copies, which it packed, are read.
for program in app/px-k31a-read sim/px-k31a-sim; do
  symbols=$(nm -C --defined-only "$build_dir/$program") || { fail "nm cannot read $program"; continue; }
  hooks=$(grep -E 'ForTesting|pxtest::|Fake[A-Z]' <<<"$symbols" || true)
  [ -z "$hooks" ] || fail "$program holds test hooks: $hooks"
done

# --- Debian's hardening flags reached the binaries -------------------------------------------------
fortified=0
for program in px-k31a-read px-k31a-sim; do
  binary=$root/usr/bin/$program
  elf=$(readelf -W --file-header --program-headers --dynamic --dyn-syms --section-headers "$binary")
  grep -qE 'Type: +DYN' <<<"$elf" || fail "$program is not position independent"
  grep -q GNU_RELRO <<<"$elf" || fail "$program has no RELRO segment"
  grep -qE '\(FLAGS(_1)?\).*NOW' <<<"$elf" || fail "$program is not linked with -z now"
  grep -q ' __stack_chk_fail@' <<<"$elf" || fail "$program has no stack protector"
  ! grep -q '\.symtab' <<<"$elf" || fail "$program is not stripped"
  if grep -qE ' __[a-z_]+_chk@' <<<"$elf"; then fortified=1; fi
done
[ "$fortified" -eq 1 ] || fail "no fortified libc call in either program (_FORTIFY_SOURCE)"

# --- lintian ----------------------------------------------------------------------------------
lint_status=0
lint=$(lintian --fail-on error "$deb" 2>&1) || lint_status=$?
echo "lintian (exit code $lint_status):"
grep -v 'running with root privileges' <<<"$lint" || true
[ "$lint_status" -eq 0 ] || fail "lintian reports errors"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
