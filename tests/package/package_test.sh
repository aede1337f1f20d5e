#!/usr/bin/env bash
# Builds the source and binary Debian packages with scripts/package into BUILD_FOLDER
# (dpkg-buildpackage, which runs the unit tests), unpacks both binary packages into one scratch
# root, as installing both would lay them out, and checks what a user gets: each package's files
# and their modes (the tool's package holds no virtual device), the udev rule, manual pages that
# render and describe every option the programs take, the declared dependencies, no test hook in
# the shipped programs, the hardening of the binaries, the changelog's version, that the build ran
# its tests and that nocheck leaves them out, and lintian's verdict on all of it (pedantic and
# experimental tags too). Then, as root only, the autopkgtest against the packages just built
# (autopkgtest's null runner installs them on this machine; they are removed again afterwards
# unless they were installed before).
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

# Build options from the caller's environment (nostrip, noddebs, profiles) would change what is
# built and checked here.
if ! env -u DEB_BUILD_OPTIONS -u DEB_BUILD_PROFILES \
  "$source_dir/scripts/package" --no-install-deps --werror --source "$build_dir" \
  >"$work/package.log" 2>&1
then
  cat "$work/package.log" >&2
  echo "FAILED: scripts/package failed (its output above)" >&2
  exit 1
fi
built=$(tail -n 2 "$work/package.log")
read_deb=$(sed -n 1p <<<"$built")
sim_deb=$(sed -n 2p <<<"$built")
for deb in "$read_deb" "$sim_deb"; do
  [ -f "$deb" ] || { echo "FAILED: scripts/package left no package ($built)" >&2; exit 1; }
done
[[ "$read_deb" == */px-k31a-read_*.deb && "$sim_deb" == */px-k31a-sim_*.deb ]] ||
  { echo "FAILED: scripts/package named other packages: $built" >&2; exit 1; }
echo "packages: $read_deb $sim_deb"
dsc=$(dirname "$read_deb")/px-k31a-read_$(dpkg-deb -f "$read_deb" Version).dsc
changes=$(dirname "$read_deb")/px-k31a-read_$(dpkg-deb -f "$read_deb" Version)_$(dpkg-deb -f "$read_deb" Architecture).changes
for file in "$dsc" "$changes"; do
  [ -f "$file" ] || { echo "FAILED: scripts/package --source left no $file" >&2; exit 1; }
done

# --- the build's own tests ------------------------------------------------------------------------
# The build ran the unit tests, and all passed.
ran=$(sed -n 's/^100% tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$work/package.log")
[[ -n "$ran" && "$ran" -ge 100 ]] ||
  fail "the package's build ran no unit tests, or not all passed (ctest said: $(grep -E 'tests (passed|failed)' "$work/package.log" || echo nothing))"
echo "the package's build ran ${ran:-no} unit tests"
# DEB_BUILD_OPTIONS | what the rules' configure and test steps must say | what they must not
nocheck_rows=(
  "|-DBUILD_TESTING=ON ctest -L unit|-DBUILD_TESTING=OFF"
  "nocheck|-DBUILD_TESTING=OFF|ctest"
  "parallel=2 nocheck|-DBUILD_TESTING=OFF|ctest"
)
for row in "${nocheck_rows[@]}"; do
  IFS='|' read -r options wanted unwanted <<<"$row"
  steps=$(cd "$source_dir" && DEB_BUILD_OPTIONS=$options DEB_BUILD_PROFILES='' \
    make -s -n -f debian/rules override_dh_auto_configure override_dh_auto_test | tr -s '\\ \t\n' ' ')
  for word in $wanted; do
    [[ " $steps " == *" $word "* ]] || fail "DEB_BUILD_OPTIONS='$options': the rules lack $word: $steps"
  done
  [[ " $steps " != *" $unwanted "* ]] || fail "DEB_BUILD_OPTIONS='$options': the rules run $unwanted: $steps"
done
root=$work/root
dpkg-deb -x "$read_deb" "$root"
dpkg-deb -x "$sim_deb" "$root"

# --- files, owners and modes -------------------------------------------------------------------
rule=$(dpkg-deb -c "$read_deb" | awk '{print $6}' | grep '/70-px-k31a\.rules$' | sed 's|^\./||' || true)
case "$rule" in
  lib/udev/rules.d/70-px-k31a.rules | usr/lib/udev/rules.d/70-px-k31a.rules) ;;
  *) fail "the udev rule is not where udev reads packaged rules: '$rule'" ;;
esac
expected_read=$(sort <<EOF_FILES
-rwxr-xr-x root/root ./usr/bin/px-k31a-read
-rw-r--r-- root/root ./usr/share/bash-completion/completions/px-k31a-read
-rw-r--r-- root/root ./usr/share/doc/px-k31a-read/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/px-k31a-read/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/px-k31a-read
-rw-r--r-- root/root ./usr/share/man/man1/px-k31a-read.1.gz
-rw-r--r-- root/root ./$rule
EOF_FILES
)
expected_sim=$(sort <<EOF_FILES
-rwxr-xr-x root/root ./usr/bin/px-k31a-sim
-rw-r--r-- root/root ./usr/share/doc/px-k31a-sim/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/px-k31a-sim/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/px-k31a-sim
-rw-r--r-- root/root ./usr/share/man/man1/px-k31a-sim.1.gz
EOF_FILES
)
for row in "$read_deb|$expected_read" "$sim_deb|$expected_sim"; do
  deb=${row%%|*}
  expected=${row#*|}
  actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
  if [ "$actual" != "$expected" ]; then
    fail "the files of ${deb##*/} differ:"
    diff <(echo "$expected") <(echo "$actual") >&2 || true
  fi
  bad_dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
  [ -z "$bad_dirs" ] || fail "${deb##*/} has folders with other modes or owners: $bad_dirs"
done
# The end user's package carries no network server and no lab tool, whatever else changes.
strays=$(dpkg-deb -c "$read_deb" | awk '{print $6}' | grep -E 'px-k31a-(sim|gadget)' || true)
[ -z "$strays" ] || fail "px-k31a-read's package holds the virtual device: $strays"
cmp -s "$root/$rule" "$source_dir/packaging/70-px-k31a.rules" ||
  fail "the packaged udev rule differs from packaging/70-px-k31a.rules"
cmp -s "$root/usr/share/bash-completion/completions/px-k31a-read" \
  "$source_dir/packaging/px-k31a-read.bash-completion" ||
  fail "the packaged bash completion differs from packaging/px-k31a-read.bash-completion"

# --- the programs run from the packages and agree on their version -----------------------------
# The programs that take --help and --version; each is held to its manual page below.
programs_with_options=(px-k31a-read px-k31a-sim)
version=$(dpkg-deb -f "$read_deb" Version)
[ "$(dpkg-deb -f "$sim_deb" Version)" = "$version" ] ||
  fail "the packages' versions differ: $version and $(dpkg-deb -f "$sim_deb" Version)"
upstream=${version%-*}
for program in "${programs_with_options[@]}"; do
  out=$(cd "$work" && env -u USBIP_SERVERS "$root/usr/bin/$program" --version) ||
    fail "$program --version exited with $?"
  [ "$out" = "$program $upstream" ] || fail "$program --version says '$out', the package is $version"
done
for package in px-k31a-read px-k31a-sim; do
  doc=$root/usr/share/doc/$package
  changelog_top=$(zcat "$doc/changelog.Debian.gz" | sed -n 1p)
  [[ "$changelog_top" == "px-k31a-read ($version) "* ]] ||
    fail "$package: the changelog's top entry '$changelog_top' is not version $version"
  head -n 1 "$doc/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: the copyright file is not machine-readable"
done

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

# --- dependencies: computed from the libraries, plus the 7-Zip program ---------------------------
# package | what its Depends must name (a|b: that alternative)
depends_rows=(
  "px-k31a-read|7zip|p7zip-full libc6 libstdc++6 libqt5core5a libusb-1.0-0"
  "px-k31a-sim|libc6 libstdc++6 libqt5core5a"
)
for row in "${depends_rows[@]}"; do
  package=${row%%|*}
  deb=$read_deb
  [ "$package" = px-k31a-read ] || deb=$sim_deb
  depends=$(dpkg-deb -f "$deb" Depends)
  # One word per dependency, its alternatives joined by "|", versions dropped.
  names=" $(sed -E 's/ *\([^)]*\)//g; s/ *\| */|/g; s/,/ /g' <<<"$depends") "
  for needed in ${row#*|}; do
    [[ "$names" == *" $needed "* ]] || fail "$package: Depends lacks $needed: $depends"
  done
done

# --- no test hook in the shipped programs ------------------------------------------------------
# The tests' seams (tests/support/test_seams.h) and fakes are never linked into a shipped program.
# The packaged binaries are stripped; their symbols are in the debug symbols packages that the
# same build made, found by each binary's build id.
debug_root=$work/debug
for package in px-k31a-read px-k31a-sim; do
  dbgsym=$(dirname "$read_deb")/${package}-dbgsym_${version}_$(dpkg-deb -f "$read_deb" Architecture).deb
  if [ -f "$dbgsym" ]; then
    dpkg-deb -x "$dbgsym" "$debug_root"
  else
    fail "no debug symbols package $dbgsym"
  fi
done
for program in px-k31a-read px-k31a-sim; do
  build_id=$(readelf -n "$root/usr/bin/$program" | sed -n 's/^ *Build ID: *//p')
  debug=$debug_root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  symbols=$(nm -C --defined-only "$debug") || { fail "nm cannot read the symbols of $program"; continue; }
  grep -q ' main$' <<<"$symbols" || fail "the symbols of $program are not the program's: no main"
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
# lintian leaves files of its own in TMPDIR (mldbm-elf-*): in the test's folder they go with it.
# Every tag counts, pedantic and experimental ones too: the source package and both binary ones.
lint=$(TMPDIR=$work lintian --pedantic --display-experimental --display-info \
  --fail-on error,warning,info,pedantic,experimental "$changes" 2>&1) || lint_status=$?
echo "lintian (exit code $lint_status):"
lint=$(grep -v 'running with root privileges' <<<"$lint" || true)
echo "$lint"
[[ "$lint_status" -eq 0 && -z "$lint" ]] || fail "lintian has something to say"

# --- the autopkgtest, against the packages just built ---------------------------------------------
# The null runner installs the packages on this machine, which takes root; a developer's run
# without it says so and leaves it to CI.
if [ "$(id -u)" -ne 0 ]; then
  echo "autopkgtest: skipped, it installs the packages on this machine and needs root"
elif ! command -v autopkgtest >/dev/null; then
  fail "autopkgtest is not installed (scripts/install-deps)"
else
  installed_before=()
  for package in px-k31a-read px-k31a-sim; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      installed_before+=("$package")
    fi
  done
  apt_status=0
  timeout 900 autopkgtest --no-built-binaries --output-dir "$work/autopkgtest" \
    "$dsc" "$read_deb" "$sim_deb" -- null >"$work/autopkgtest.log" 2>&1 || apt_status=$?
  echo "autopkgtest (exit code $apt_status):"
  sed -n '/^fetch-from-virtual-device /p; /@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$work/autopkgtest.log"
  [ "$apt_status" -eq 0 ] || { tail -n 40 "$work/autopkgtest.log" >&2; fail "the autopkgtest failed"; }
  for package in px-k31a-read px-k31a-sim; do
    [[ " ${installed_before[*]} " == *" $package "* ]] || dpkg --purge "$package" >/dev/null ||
      fail "could not remove $package, which the autopkgtest installed"
  done
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
