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

# Every file of the tree in the current folder, one path a line relative to it, sorted: what git
# tracks and what it would track (untracked but not ignored), so that a new file is checked
# before its first commit; outside a clone every file but build/ and .git/. Every guard reads
# this one list.
px_tree_files() {
  local file
  if [ "$(git rev-parse --show-prefix 2>/dev/null)" = "" ] &&
    git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -type f -not -path './build/*' -not -path './.git/*' | sed 's|^\./||'
  fi | sort -u | while IFS= read -r file; do
    # A tracked file deleted in the worktree is gone from the tree.
    [ -f "$file" ] && printf '%s\n' "$file"
  done
}
