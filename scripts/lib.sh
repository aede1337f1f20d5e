# shellcheck shell=bash
# What the project's scripts share: saying things, failing, the "cannot run here" exit status,
# and the machine's cache with its lock. Sourced, never run: set `script_name` first.
#
#   script_name=kernel-test
#   . "$(dirname "$0")/lib.sh"

# The machine's cache of what the builds and tests fetch or make once.
px_cache=${XDG_CACHE_HOME:-$HOME/.cache}/px-k31a-read
# Written last into a cached folder, so an interrupted set-up is started again from scratch.
# shellcheck disable=SC2034  # used by the scripts that source this file
px_stamp_name=.px-k31a-read-complete

say() { echo "${script_name:-px-k31a-read}: $*" >&2; }
fail() { say "$*"; exit 1; }
# Exit status 3: this machine cannot do it (no source package, no registry), so a caller can
# tell that from a failure.
unavailable() { say "$*"; exit 3; }

# Takes the lock `name` in the cache on descriptor 9, waiting at most `seconds`: two runs on one
# machine must not set up the same thing twice, nor into each other's folder.
lock_cache() {  # name, seconds
  mkdir -p "$px_cache"
  exec 9>"$px_cache/$1.lock"
  flock -w "$2" 9 || fail "another set-up still holds $px_cache/$1.lock after $2 s"
}
