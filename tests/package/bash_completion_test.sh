#!/usr/bin/env bash
# Drives px-k31a-read's bash completion as bash does: a non-interactive bash sources it, sets
# COMP_WORDS and COMP_CWORD and calls the function that `complete -p` names, with the text that
# readline hands over. Each completed word is then put on a command line as readline would put
# it (inside the quote the user opened, which readline closes) and evaluated by the shell: it
# must give the tool exactly the path that --list printed, and nothing may run or expand.
# Against a px-k31a-sim with two devices, whose completed paths must fetch from the device, and
# against a stand-in for the tool that lists paths full of shell syntax, as a device's serial
# number can put into a path.
#   bash_completion_test.sh COMPLETION_FILE PX_K31A_READ PX_K31A_SIM SAMPLE_ZIP
set -euo pipefail
completion=$1
tool=$2
sim=$3
sample_zip=$4

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/px-completion-test.XXXXXX")
sim_pid=
stop_sim() {
  [ -n "$sim_pid" ] || return 0
  kill -TERM "$sim_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}
trap 'stop_sim; rm -rf "$work"' EXIT

# The runs' named mutexes and folder locks stay in the test's own folder.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime

# complete CUR WORD...: the words of the command line up to the one being completed (the last),
# and the text of that word that readline hands over. Prints COMPREPLY, NUL-terminated.
complete_line() {
  local cur=$1
  shift
  # shellcheck disable=SC2016  # the script is the child bash's
  timeout 60 bash --noprofile --norc -c '
    source "$1" || exit 1
    cur=$2
    shift 2
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    prev=
    [ "$COMP_CWORD" -eq 0 ] || prev=${COMP_WORDS[COMP_CWORD - 1]}
    _px_k31a_read "${COMP_WORDS[0]}" "$cur" "$prev" || exit 1
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\0" "${COMPREPLY[@]}"' \
    bash "$completion" "$cur" "$@"
}

# What the shell makes of WORD, evaluated in a folder of its own: one argument, printed; the
# folder must stay empty, or the word ran something.
evaluate() {
  local sandbox
  sandbox=$(mktemp -d "$work/eval.XXXXXX")
  (cd "$sandbox" && eval "set -- $1" && [ $# -eq 1 ] && printf '%s' "$1") ||
    fail "the completed word <$1> is not one word of the shell"
  [ -z "$(ls -A "$sandbox")" ] || fail "evaluating the completed word <$1> left: $(ls -A "$sandbox")"
  rm -rf "$sandbox"
}

# completed_words CUR WORD...: the words that the completion leaves on the command line, each
# as readline puts it there: what the user typed before readline's text (an opened quote, say)
# and the completion, with the opened quote closed when just one completion came. NUL-terminated.
completed_words() {
  local cur=$1
  shift
  local last=${*: -1}
  local before=${last%"$cur"} close='' replies=() reply
  mapfile -d '' replies < <(complete_line "$cur" "$@")
  if [ ${#replies[@]} -eq 1 ] && [[ $before == *[\'\"] ]]; then close=${before: -1}; fi
  for reply in "${replies[@]}"; do
    printf '%s\0' "$before$reply$close"
  done
}

# check_device_word NAME EXPECTED CUR WORD...: completes the last WORD after --device; EXPECTED
# lists the paths (one a line) that the completed words must give, in any order.
check_device_word() {
  local name=$1 expected=$2
  shift 2
  local words=() word got=()
  mapfile -d '' words < <(completed_words "$@")
  for word in "${words[@]}"; do
    got+=("$(evaluate "$word")")
  done
  local got_sorted expected_sorted
  got_sorted=$(printf '%s\n' "${got[@]}" | sed '/^$/d' | sort)
  expected_sorted=$(sed '/^$/d' <<<"$expected" | sort)
  if [ "$got_sorted" != "$expected_sorted" ]; then
    fail "$name: the completed words give other paths:"
    diff <(echo "$expected_sorted") <(echo "$got_sorted") >&2 || true
  fi
}

# The typed forms of the start of PATH (up to and with END, a piece of it): in single quotes,
# in double quotes, with backslashes, and after "--device=". Each must complete to that one path.
# Readline hands over the text after the last quote that is still open.
check_typed_forms() {
  local name=$1 command=$2 path=$3 end=$4
  local prefix=${path%%"$end"*}$end
  local single="'${prefix//\'/\'\\\'\'}"
  local double=${prefix//\\/\\\\}
  double=${double//\"/\\\"}
  double=${double//\$/\\\$}
  double="\"${double//\`/\\\`}"
  local escaped
  escaped=$(printf '%q' "$prefix")
  check_device_word "$name, single quotes" "$path" "${single##*\'}" "$command" --device "$single"
  check_device_word "$name, double quotes" "$path" "${double#\"}" "$command" --device "$double"
  check_device_word "$name, backslashes" "$path" "$escaped" "$command" --device "$escaped"
  check_device_word "$name, --device=" "$path" "${single##*\'}" "$command" --device = "$single"
}

# --- registered for the program, and the options ------------------------------------------------
registered=$(bash --noprofile --norc -c 'source "$1" && complete -p px-k31a-read' bash "$completion") ||
  fail "complete -p px-k31a-read failed after sourcing the completion"
[ "$registered" = "complete -F _px_k31a_read px-k31a-read" ] ||
  fail "the completion registers as '$registered'"

# cur | the options offered
option_rows=(
  "|--device --list --verbose --help -h --version"
  "--|--device --list --verbose --help --version"
  "--ver|--verbose --version"
  "--de|--device"
  "-h|-h"
  "--x|"
)
for row in "${option_rows[@]}"; do
  cur=${row%%|*}
  expected=${row#*|}
  mapfile -d '' replies < <(complete_line "$cur" "$tool" "$cur")
  [ "${replies[*]}" = "$expected" ] ||
    fail "completing '$cur' offers '${replies[*]}', not '$expected'"
done

# --- paths full of shell syntax, from a stand-in for the tool -------------------------------------
guid='{5e0d2a71-8b3c-4f19-a6d2-0c93e17b4a58}'
# shellcheck disable=SC2016  # nothing in it is to expand, here or anywhere
hostile='\\?\usb#vid_1d7c&pid_02b4#libusb&sn&it'"'"'s$(touch ran)`touch ran`!x"y*;z{a,b}#'$guid
plain='\\?\usb#vid_1d7c&pid_02b4#libusb&sn&k31a0042#'$guid
mkdir "$work/stand-in"
stand_in=$work/stand-in/px-k31a-read
printf '%s\tserial number\n%s\n' "$hostile" "$plain" >"$work/stand-in/list"
cat >"$stand_in" <<EOF
#!/bin/sh
[ "\$1" = --list ] && exec cat '$work/stand-in/list'
exit 2
EOF
chmod +x "$stand_in"
check_device_word "stand-in, nothing typed" "$hostile
$plain" "" "$stand_in" --device ""
# shellcheck disable=SC2016  # the text in the path
check_typed_forms "stand-in" "$stand_in" "$hostile" '$(touch'
check_device_word "stand-in, no such path" "" '\\?\usb#none' "$stand_in" --device "'\\?\usb#none"

# --- two virtual devices -----------------------------------------------------------------------
# The first one's bus id holds U+202E, U+200B and a backslash, as a hostile server may send it:
# its path carries it escaped, and the completed path still fetches from it.
odd_bus_id=$(printf '1-\342\200\2561\342\200\213\\x1b')
"$sim" --devices 2 --bus-id "$odd_bus_id" --region0 "$sample_zip" --listen "unix:$work/sim.sock" \
  >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^px-k31a-sim ready on ' "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -qF " devices $odd_bus_id,1-2" "$work/sim.out"; then
  echo "FAILED: px-k31a-sim is not ready: $(cat "$work/sim.out")" >&2
  exit 1
fi
export USBIP_SERVERS=unix:$work/sim.sock

listed=$(cd "$work" && timeout 60 "$tool" --list | cut -f 1)
sim_paths=$(grep -F '#usbip&' <<<"$listed" || true)
[ "$(wc -l <<<"$sim_paths")" -eq 2 ] || fail "--list shows not the two devices: $listed"
# Whatever else this machine has attached is listed and completed as well.
check_device_word "two devices, nothing typed" "$listed" "" "$tool" --device ""
while IFS= read -r path; do
  bus_id=${path##*&}
  bus_id=${bus_id%%#*}
  check_typed_forms "device $bus_id" "$tool" "$path" "&$bus_id"

  # The completed word fetches from that device, though two are attached.
  prefix="${path%%"&$bus_id"*}&$bus_id"
  mapfile -d '' words < <(completed_words "$prefix" "$tool" --device "'$prefix")
  [ ${#words[@]} -eq 1 ] || { fail "device $bus_id: ${#words[@]} completions"; continue; }
  run=$(mktemp -d "$work/run.XXXXXX")
  status=0
  (cd "$run" && eval "timeout 60 \"\$tool\" --device ${words[0]}") >"$work/run.out" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$run/PX-K31A.s2p" ]; then
    fail "device $bus_id: the completed --device fetched nothing (exit $status): $(cat "$work/run.out")"
  fi
done <<<"$sim_paths"
stop_sim

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "bash completion checks passed"
