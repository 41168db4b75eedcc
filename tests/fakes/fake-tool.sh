#!/bin/sh
# A stand-in for a system tool in tests. Called as: fake-tool.sh NAME ARGUMENTS...
#
# Records each call in "$FAKE_TOOLS_DIR/calls" (the name and each argument, separated by
# tabs, one call a line) and the call's environment in "$FAKE_TOOLS_DIR/env.<call number>",
# then answers from the files "answer/NAME.<n>.*" of its n-th call when "answer/NAME.<n>.set"
# exists, else from "answer/NAME.*": ".sleep" seconds to wait first, ".out" and ".err" copied
# to the standard output and error, ".code" the exit status (0 when absent).
#
# "sudo" answers by running the fake of the same directory named by its first argument,
# as the real one would run the program, unless an answer of its own is set.
name="$1"
shift
PATH=/usr/bin:/bin
dir="$FAKE_TOOLS_DIR"
bin="$dir/bin"

count=$(cat "$dir/count" 2>/dev/null || echo 0)
count=$((count + 1))
echo "$count" >"$dir/count"
own=$(cat "$dir/count.$name" 2>/dev/null || echo 0)
own=$((own + 1))
echo "$own" >"$dir/count.$name"

{
  printf '%s' "$name"
  for argument in "$@"; do printf '\t%s' "$argument"; done
  printf '\n'
} >>"$dir/calls"
env >"$dir/env.$count"

answer="$dir/answer/$name"
if [ -e "$dir/answer/$name.$own.set" ]; then
  answer="$dir/answer/$name.$own"
elif [ "$name" = "sudo" ] && [ ! -e "$dir/answer/sudo.set" ]; then
  program="$1"
  shift
  if [ -x "$bin/$program" ]; then
    exec "$bin/$program" "$@"
  fi
  echo "sudo: $program: command not found" >&2
  exit 1
fi

if [ -e "$answer.sleep" ]; then sleep "$(cat "$answer.sleep")"; fi
if [ -e "$answer.out" ]; then cat "$answer.out"; fi
if [ -e "$answer.err" ]; then cat "$answer.err" >&2; fi
code=0
if [ -e "$answer.code" ]; then code=$(cat "$answer.code"); fi
exit "$code"
