#!/usr/bin/env bash
# Tests of bench/without_service_starts.sh against a policy file in a
# folder of its own, with fake install commands; the system's policy file is
# never touched.
#
#   tests/without_service_starts_test.sh PATH/TO/without_service_starts.sh
set -uo pipefail
step=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
policy=$dir/policy-rc.d
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# What the fake install command saw: the policy file's bytes and its answer.
seen() { cat "$dir/seen" 2>/dev/null; }

# An existing file stays byte for byte, with its mode, whether the command
# succeeds or fails, and the command runs with it in place.
for code in 0 7; do
  rm -f "$policy" "$dir/seen"
  printf '#!/bin/sh\n# the system'"'"'s own\nexit 0\n' >"$policy"
  chmod 750 "$policy"
  cp -p "$policy" "$dir/original"
  "$step" "$policy" sh -c 'cat "$1" >"$2"; exit '"$code" _ "$policy" "$dir/seen"
  status=$?
  [ "$status" -eq "$code" ] || fail "existing file, command status $code: exit status $status"
  cmp -s "$policy" "$dir/original" || fail "existing file, status $code: bytes changed"
  [ "$(stat -c %a "$policy")" = 750 ] || fail "existing file, status $code: mode now $(stat -c %a "$policy")"
  [ "$(seen)" = "$(cat "$dir/original")" ] || fail "existing file, status $code: the command saw '$(seen)'"
done

# An absent file is there during the command, forbids every service start
# (exit status 101), and is gone afterwards, whether the command succeeds or
# fails; the command's status is the step's.
for code in 0 1 100; do
  rm -f "$policy" "$dir/seen"
  "$step" "$policy" sh -c '[ -x "$1" ] && "$1" nginx start; echo "answer $?" >"$2"; exit '"$code" _ "$policy" "$dir/seen"
  status=$?
  [ "$status" -eq "$code" ] || fail "absent file, command status $code: exit status $status"
  [ "$(seen)" = "answer 101" ] || fail "absent file, status $code: during the command: '$(seen)'"
  [ ! -e "$policy" ] || fail "absent file, status $code: left behind"
done

# A command that cannot even start is a failed install too.
rm -f "$policy"
"$step" "$policy" "$dir/no-such-command" 2>/dev/null
status=$?
[ "$status" -eq 127 ] || fail "missing command: exit status $status"
[ ! -e "$policy" ] || fail "missing command: file left behind"

# Interrupted during the command (as by Ctrl-C or a stop of the job), it
# still removes the file it created. Job control gives the step a process
# group of its own, and with it the signals' default actions.
set -m
for signal in INT TERM; do
  rm -f "$policy" "$dir/started"
  "$step" "$policy" sh -c 'touch "$1"; exec sleep 30' _ "$dir/started" &
  pid=$!
  for _ in $(seq 100); do
    [ -e "$dir/started" ] && break
    sleep 0.05
  done
  [ -e "$policy" ] || fail "$signal: no file during the command"
  kill -s "$signal" -- "-$pid"
  wait "$pid"
  status=$?
  [ "$status" -ne 0 ] || fail "$signal: exit status 0"
  [ ! -e "$policy" ] || fail "$signal: file left behind"
done
set +m

# A dangling link is an existing policy too: not replaced, not removed.
rm -f "$policy"
ln -s "$dir/elsewhere" "$policy"
"$step" "$policy" true
if [ ! -L "$policy" ] || [ "$(readlink "$policy")" != "$dir/elsewhere" ]; then
  fail "dangling link changed"
fi
[ ! -e "$dir/elsewhere" ] || fail "dangling link: its target was written"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all cases passed"
