#!/usr/bin/env bash
# Usage: interrupt.sh OCTAVE_CLI MEX_FOLDER
# Ctrl-C during a long call. An interactive octave-cli, reading its commands from a pipe, gets SIGINT while a
# MEX call runs that would go on for minutes or for ever; the call must stop within seconds, define nothing,
# and leave a session in which the next command and a later call work.
set -uo pipefail
octave=$1
mex=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | VEXO_THREADS | setup | call | what the output shows once the call runs ('' when nothing does: the
# interrupt then follows a second after the line before the call)
cases=(
  "kmeans_mex, endless restarts, one thread|1|X = rand(2, 2000);|C = vexo_kmeans_mex(X, 5, 0, 2^32 - 1)|will do 4294967295 restarts"
  "kmeans_mex, endless restarts, eight threads|8|X = rand(3, 1e5);|[C, sse, labels] = vexo_kmeans_mex(X, 50, 0, 2^32 - 1)|will do 4294967295 restarts"
  "assign_mex, a search of a minute, one thread|1|X = rand(1, 2e6); CX = rand(1, 2e4);|C = vexo_assign_mex(X, CX)|"
  "assign_mex, a search of a minute, eight threads|8|X = rand(1, 8e6); CX = rand(1, 2e4);|C = vexo_assign_mex(X, CX)|"
)

# Waits up to $3 seconds for a line of file $1 that matches the regular expression $2.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q -- "$2" "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

passed=0
failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name threads setup call begun <<<"$entry"
  out=$work/out
  fifo=$work/in
  rm -f "$out" "$fifo"
  mkfifo "$fifo"
  VEXO_THREADS=$threads "$octave" -i -H -q -f <"$fifo" >"$out" 2>&1 &
  pid=$!
  exec 3>"$fifo"
  printf '%s\n' "addpath('$mex'); $setup" "disp('calling'); $call; disp('the call ran to its end')" >&3
  problem=
  if ! wait_for "$out" "${begun:-calling}" 120; then
    problem="the call did not begin"
  else
    sleep 1
    kill -INT "$pid"
    printf '%s\n' "printf('C defined: %d\n', exist('C', 'var'));" \
      "disp(mat2str(vexo_kmeans_mex([0 1 10 11], [0 10])))" "exit(0)" >&3
    if ! wait_for "$out" '\[0.5 10.5\]$' 30; then
      problem="no later call within 30 s of the interrupt"
    elif grep -q 'the call ran to its end' "$out"; then
      problem="the call was not interrupted"
    elif ! grep -q 'C defined: 0' "$out"; then
      problem="the interrupted call defined its output"
    fi
  fi
  exec 3>&-
  if [[ -n $problem ]]; then
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid"
  status=$?
  if [[ -z $problem && $status -ne 0 ]]; then
    problem="octave-cli exited with status $status"
  fi
  if [[ -z $problem ]]; then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name: $problem; the session printed:"
    sed 's/^/      /' "$out"
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
