#!/bin/sh
# corvala-gui as a process: the probe against this machine's encoder, the
# single instance with real processes, also beside another local user's and
# whatever the environment, and the window beside a tray watcher that never
# answers.
# Usage: process_test.sh corvala-gui fake_status_notifier_watcher
set -u
# The instance's socket name is one per user and network namespace, its lock
# one per user in /run/user or /tmp: namespaces of its own keep other runs, and
# a host someone started, apart.
if [ -z "${PROCESS_TEST_NETWORK:-}" ]; then
  export PROCESS_TEST_NETWORK=1
  here=$(dirname "$0")
  if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$here/private_folders.sh" "$0" "$@"
  fi
  exec "$here/../../cmake/private_network.sh" "$here/private_folders.sh" "$0" "$@"
fi
gui="$1" watcher="${2:-}"
work=$(mktemp -d)
other=""
pids=""
cleanup() {
  for pid in $pids; do kill -9 "$pid" 2>/dev/null; done
  rm -rf "$work" $other
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
# until_sharing <pid> <stderr file>
until_sharing() {
  i=0
  until grep -q "^sharing http://127.0.0.1:" "$2" 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 200 ] && fail "no share: $(cat "$2")"
    kill -0 "$1" 2>/dev/null || fail "ended before sharing: $(cat "$2")"
    sleep 0.05
  done
}
mkdir -m 700 "$work/run"
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" CORVALA_AGENT_PATH=""
unset DISPLAY

# No hardware encoder on this machine: the probe fails with the pre-check text.
"$gui" --probe-encoder auto >"$work/out" 2>"$work/err"; code=$?
[ "$code" = 1 ] || fail "probe exit $code"
grep -qx "所有硬件 HEVC MFT 初始化失败: " "$work/err" || fail "probe text: $(cat "$work/err")"
[ -s "$work/out" ] && fail "probe wrote to stdout"
"$gui" --probe-encoder NVIDIA 2>"$work/err"; code=$?
[ "$code" = 1 ] && grep -qx "编码器需要 auto / nvidia / intel" "$work/err" || fail "bad probe name"

# The first instance shares; a second one (even with --help) says so and exits 0.
"$gui" --port 0 --password "process test password" 2>"$work/first.err" &
first=$!
pids="$first"
until_sharing "$first" "$work/first.err"
# Every local user can read the arguments: the password is gone from them.
tr '\0' ' ' <"/proc/$first/cmdline" >"$work/cmdline"
grep -q "process test password" "$work/cmdline" && fail "password readable in cmdline: $(cat "$work/cmdline")"
grep -q -- "--port 0 --password" "$work/cmdline" || fail "arguments changed: $(cat "$work/cmdline")"
"$gui" --help >"$work/out" 2>"$work/err"; code=$?
[ "$code" = 0 ] || fail "second instance exit $code"
grep -qx "Corvala 已在运行(请看屏幕右下角通知栏图标)。" "$work/err" || fail "second instance text: $(cat "$work/err")"
[ -s "$work/out" ] && fail "second instance printed the usage"
# It finds it whatever its environment says: no runtime folder, another
# (private) one, another data folder. And with no display at hand (unset, or
# one that cannot be opened) the text on standard error is all it gives.
mkdir -m 700 "$work/run2"
for variant in "-u XDG_RUNTIME_DIR" "XDG_RUNTIME_DIR=$work/run2" "-u XDG_RUNTIME_DIR XDG_DATA_HOME=$work/data2"; do
  env $variant "$gui" --help >"$work/out" 2>"$work/err"; code=$?
  [ "$code" = 0 ] && grep -qx "Corvala 已在运行(请看屏幕右下角通知栏图标)。" "$work/err" \
    || fail "a second instance with env $variant ran: $code $(cat "$work/out" "$work/err")"
done
DISPLAY=:4242 "$gui" >"$work/out" 2>"$work/err"; code=$?
[ "$code" = 0 ] && [ "$(cat "$work/err")" = "Corvala 已在运行(请看屏幕右下角通知栏图标)。" ] \
  || fail "a second instance without a display to open: $code $(cat "$work/out" "$work/err")"
# The probe runs beside a running instance.
"$gui" --probe-encoder auto 2>"$work/err"; [ $? = 1 ] || fail "probe beside an instance"

# Once the first is gone the name is free again.
kill -9 "$first"; wait "$first" 2>/dev/null; pids=""
"$gui" --help >"$work/out" 2>"$work/err"; code=$?
[ "$code" = 0 ] && grep -q "^Corvala Windows GUI$" "$work/out" || fail "start after the first ended: $code $(cat "$work/err")"

# Another local user's instance does not keep this user's from starting.
# (Root in a user namespace of its own cannot become nobody.)
as_nobody() { setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups "$@"; }
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && as_nobody true 2>/dev/null; then
  other=$(mktemp -d)
  mkdir -m 700 "$other/run"
  chown -R nobody "$other"
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    env -i PATH="$PATH" HOME="$other" XDG_DATA_HOME="$other/data" XDG_RUNTIME_DIR="$other/run" CORVALA_AGENT_PATH="" \
    "$gui" --port 0 --password "another user password" 2>"$work/other.err" &
  theirs=$!
  pids="$theirs"
  until_sharing "$theirs" "$work/other.err"
  "$gui" --port 0 --password "process test password" 2>"$work/mine.err" &
  mine=$!
  pids="$theirs $mine"
  until_sharing "$mine" "$work/mine.err"
  # Each user's lock in a folder of its own that no environment moves.
  [ "$(stat -c %U "/tmp/corvala-$(id -u nobody)/Corvala.SingleInstance")" = nobody ] \
    || fail "the other user's lock is not in its folder"
  [ "$(stat -c %U "/tmp/corvala-$(id -u)/Corvala.SingleInstance")" = "$(id -un)" ] || fail "no lock of this user's"
  kill -9 "$theirs" "$mine"; wait "$theirs" "$mine" 2>/dev/null; pids=""

  # Another user squats this user's socket name (anyone may bind any abstract
  # name): starts of this user's with different environments still find each
  # other, through the lock.
  as_nobody perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
    bind($s, pack_sockaddr_un("\0Corvala.SingleInstance.$ARGV[0]")) or die "bind: $!";
    listen($s, 1) or die "listen: $!"; $| = 1; print "ready\n"; sleep 60' "$(id -u)" >"$work/squatter.out" &
  squatter=$!
  pids="$squatter"
  i=0
  until grep -qx ready "$work/squatter.out"; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "the other user could not take the socket name"
    sleep 0.1
  done
  "$gui" --port 0 --password "process test password" 2>"$work/mine.err" &
  mine=$!
  pids="$squatter $mine"
  until_sharing "$mine" "$work/mine.err"
  for variant in "-u XDG_RUNTIME_DIR" "XDG_RUNTIME_DIR=$work/run2 XDG_DATA_HOME=$work/data2"; do
    env $variant "$gui" --help >"$work/out" 2>"$work/err"; code=$?
    [ "$code" = 0 ] && grep -qx "Corvala 已在运行(请看屏幕右下角通知栏图标)。" "$work/err" && [ ! -s "$work/out" ] \
      || fail "with the socket name squatted, a second instance with env $variant ran: $code $(cat "$work/out" "$work/err")"
  done
  kill -9 "$squatter" "$mine"; wait "$squatter" "$mine" 2>/dev/null; pids=""
  # A user that may start no more threads: the share has no thread for its input; the host says
  # so and ends.
  as_nobody env -i PATH="$PATH" HOME="$other" XDG_DATA_HOME="$other/data" XDG_RUNTIME_DIR="$other/run" \
    CORVALA_AGENT_PATH="" prlimit --nproc=1 "$gui" --headless --port 0 --password "another user password" \
    >/dev/null 2>"$work/limited.err"; code=$?
  [ "$code" = 1 ] && grep -q "^无法启动输入线程: " "$work/limited.err" \
    || fail "under a thread limit: exit $code: $(cat "$work/limited.err")"
  # With a display, the window's first thread cannot start either (no display is reached).
  as_nobody env -i PATH="$PATH" HOME="$other" XDG_DATA_HOME="$other/data" XDG_RUNTIME_DIR="$other/run" \
    CORVALA_AGENT_PATH="" DISPLAY=:65000 prlimit --nproc=1 "$gui" --port 0 >/dev/null 2>"$work/limited.err"; code=$?
  [ "$code" = 1 ] && grep -q "^corvala-gui: cannot start the signal thread: " "$work/limited.err" \
    || fail "the window under a thread limit: exit $code: $(cat "$work/limited.err")"
else
  echo "not root: the other-user case is skipped"
fi

# A tray watcher that takes the registration and never answers holds up
# neither the window's first frame nor the quit on a stop signal.
until_true() {
  what="$1" tries="$2"; shift 2
  i=0
  until "$@"; do
    i=$((i + 1)); [ $i -gt "$tries" ] && fail "$what: $(cat "$work/window.err" 2>/dev/null)"
    sleep 0.1
  done
}
if [ -n "$watcher" ] && command -v Xvfb >/dev/null && command -v dbus-daemon >/dev/null; then
  Xvfb -displayfd 3 -screen 0 800x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  pids="$!"
  until_true "Xvfb did not start" 100 test -s "$work/display"
  dbus-daemon --session --nofork --print-address=1 >"$work/bus" 2>/dev/null &
  pids="$pids $!"
  until_true "no session bus" 100 test -s "$work/bus"
  export DISPLAY=":$(head -n1 "$work/display")" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$work/bus")"
  "$watcher" --hold >"$work/watcher.out" &
  pids="$pids $!"
  until_true "watcher not ready" 100 grep -q '^ready$' "$work/watcher.out"
  CORVALA_TEST_FRAME_LOG="$work/frames" "$gui" --port 0 2>"$work/window.err" &
  window=$!
  pids="$pids $window"
  until_true "the tray did not register" 150 grep -q '^held ' "$work/watcher.out"
  # The registration's default wait is 25 s: well before that, a frame.
  until_true "no frame while the watcher does not answer" 150 test -s "$work/frames"
  kill -TERM "$window"
  # (Ended is a zombie until waited for.)
  ended() { [ ! -e "/proc/$window" ] || [ "$(cut -d' ' -f3 "/proc/$window/stat" 2>/dev/null)" = Z ]; }
  until_true "still running after the stop signal" 150 ended
  wait "$window"; code=$?
  [ "$code" = 0 ] || fail "window exit code $code: $(cat "$work/window.err")"
else
  echo "no fake watcher, Xvfb or dbus-daemon: the silent watcher case is skipped"
fi
echo "corvala-gui process test passed"
