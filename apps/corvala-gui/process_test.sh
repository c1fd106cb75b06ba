#!/bin/sh
# corvala-gui as a process: the probe against this machine's encoder, and the
# single instance with two real processes.
set -u
gui="$1"
work=$(mktemp -d)
first=""
cleanup() {
  [ -n "$first" ] && kill -9 "$first" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
export XDG_DATA_HOME="$work/data" CORVALA_AGENT_PATH=""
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
i=0
until grep -q "^sharing http://127.0.0.1:" "$work/first.err" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 200 ] && fail "first instance did not share: $(cat "$work/first.err")"
  kill -0 "$first" 2>/dev/null || fail "first instance ended: $(cat "$work/first.err")"
  sleep 0.05
done
# Every local user can read the arguments: the password is gone from them.
tr '\0' ' ' <"/proc/$first/cmdline" >"$work/cmdline"
grep -q "process test password" "$work/cmdline" && fail "password readable in cmdline: $(cat "$work/cmdline")"
grep -q -- "--port 0 --password" "$work/cmdline" || fail "arguments changed: $(cat "$work/cmdline")"
"$gui" --help >"$work/out" 2>"$work/err"; code=$?
[ "$code" = 0 ] || fail "second instance exit $code"
grep -qx "Corvala 已在运行(请看屏幕右下角通知栏图标)。" "$work/err" || fail "second instance text: $(cat "$work/err")"
[ -s "$work/out" ] && fail "second instance printed the usage"
# The probe runs beside a running instance.
"$gui" --probe-encoder auto 2>"$work/err"; [ $? = 1 ] || fail "probe beside an instance"

# Once the first is gone the name is free again.
kill -9 "$first"; wait "$first" 2>/dev/null; first=""
"$gui" --help >"$work/out" 2>"$work/err"; code=$?
[ "$code" = 0 ] && grep -q "^Corvala Windows GUI$" "$work/out" || fail "start after the first ended: $code $(cat "$work/err")"
echo "corvala-gui process test passed"
