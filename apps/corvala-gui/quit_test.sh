#!/bin/bash
# corvala-gui built with the sanitizers, stopped by a signal in the middle of
# its capture warm-up (the warm-up thread in its pause between two polls, so
# that it has its last requests still to send): the program ends within
# bounds, exits 0 and the sanitizers report nothing. The preloaded library
# holds each process at exit after its static objects are destroyed, so that
# a warm-up that outlived main would run into them. Several rounds, each a
# fresh process on one private Xvfb.
# Usage: quit_test.sh corvala-gui linger_at_exit.so
set -u
gui="$1" linger="$2"
# The program holds its user's single-instance name machine-wide: another run of
# this test by the same user (a second checkout's CI) would be refused. They take turns.
exec 9>"${TMPDIR:-/tmp}/corvala-quit-test.$(id -u).lock"
flock 9
rounds=4
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 9>&- &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
mkdir -m 700 "$work/run"
export DISPLAY=":$(head -n1 "$work/display")" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  CORVALA_AGENT_PATH="" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:verify_asan_link_order=0" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# The warm-up thread asleep between two polls (clock_nanosleep).
case "$(uname -m)" in
  x86_64) sleep_call=230 ;;
  *) sleep_call=115 ;;  # the generic system-call table (arm64, riscv64)
esac
# Builtins only while polling: on a busy machine a fork per read is slower than
# the pause it is looking for.
warmup_pausing() {
  local task comm call
  for task in /proc/"$1"/task/*; do
    read -r comm 2>/dev/null <"$task/comm" && [ "$comm" = capture-warmup ] || continue
    read -r call _ 2>/dev/null <"$task/syscall" && [ "$call" = "$sleep_call" ] && return 0
  done
  return 1
}
warmup_over() {
  local line
  while IFS= read -r line; do
    case "$line" in *"capture ready"* | *屏幕采集*) return 0 ;; esac
  done <"$1"
  return 1
}

# At least $rounds rounds, more (up to max_rounds) until one stop came during the pause.
max_rounds=16
caught=0
round=0
while [ "$round" -lt "$rounds" ] || { [ "$caught" = 0 ] && [ "$round" -lt "$max_rounds" ]; }; do
  round=$((round + 1))
  err="$work/err.$round"
  LD_PRELOAD="$linger" "$gui" --headless --port 0 --password "quit test password" 2>"$err" 9>&- &
  pid=$!
  pids+=($pid)
  # Until the pause, or until the warm-up is over without one.
  pausing=0
  for _ in $(seq 20000); do
    if warmup_pausing "$pid"; then pausing=1; break; fi
    warmup_over "$err" && break
    kill -0 "$pid" 2>/dev/null || fail "round $round: ended by itself: $(cat "$err")"
  done
  kill -TERM "$pid"
  caught=$((caught + pausing))
  # Bounded: the share stops, the warm-up ends, then the program.
  for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid"
    fail "round $round: still running 15 s after the stop signal: $(cat "$err")"
  fi
  wait "$pid"; code=$?
  grep -q "Sanitizer\|runtime error" "$err" && fail "round $round: $(cat "$err")"
  [ "$code" = 0 ] || fail "round $round: exit code $code: $(cat "$err")"
done
[ "$caught" -gt 0 ] || fail "the stop never came during the warm-up's pause"
echo "corvala-gui quit test passed ($caught of $round stops during the warm-up's pause)"
