#!/bin/bash
# CPU of corvala-gui's window on a private Xvfb (Mesa's software renderer), in
# the states a window sits in for long: stopped and idle, idle with a focused
# text field, sharing shown, sharing hidden (closed to the tray). Prints the
# share of one core each state used, from the process's own CPU time.
# Usage: bench/gui_window_cpu.sh <corvala-gui> <fake_status_notifier_watcher> <x11_close_request> [seconds per state]
# The states are reached through the window as a person would (clicks at the
# places of the window at 96 dpi); run it pinned away from other work, e.g.
# taskset -c 2-7 bench/gui_window_cpu.sh build/apps/corvala-gui/corvala-gui ...
set -u
if [ -z "${GUI_CPU_BUS:-}" ]; then
  exec env GUI_CPU_BUS=1 dbus-run-session -- bash "$0" "$@"
fi
gui="$1" watcher="$2" close_request="$3" seconds="${4:-20}"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
wait_for() {
  local what="$1"; shift
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  echo "gave up: $what" >&2
  exit 1
}

Xvfb -displayfd 3 -screen 0 800x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
wait_for "Xvfb" test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
"$watcher" >"$work/watcher.out" &
pids+=($!)
wait_for "watcher" grep -q '^ready$' "$work/watcher.out"

port=$((20000 + RANDOM % 20000))
export XDG_DATA_HOME="$work/data" CORVALA_NODE=/bin/false
"$gui" --port "$port" --password bench-password-0123 >/dev/null 2>"$work/gui.err" &
gui_pid=$!
pids+=($gui_pid)
wait_for "tray" grep -q '^registered ' "$work/watcher.out"
window=$(xdotool search --name '^Corvala$' | head -n1)
ticks=$(getconf CLK_TCK)

# measure <state>: the process's user and system time over the period.
cpu_time() { awk '{print $14 + $15}' "/proc/$gui_pid/stat"; }
measure() {
  sleep 1
  local before after
  before=$(cpu_time)
  sleep "$seconds"
  after=$(cpu_time)
  awk -v state="$1" -v t=$((after - before)) -v hz="$ticks" -v s="$seconds" \
    'BEGIN { printf "%-36s %6.1f %% of a core\n", state, 100 * t / hz / s }'
}
hidden() { ! xwininfo -id "$window" | grep -q IsViewable; }
shown() { xwininfo -id "$window" | grep -q IsViewable; }
serving() { curl -sf "http://127.0.0.1:$port/" >/dev/null 2>&1; }

xdotool mousemove 790 890
measure "stopped, idle"
xdotool mousemove --window "$window" 200 303 click 1  # the password field
xdotool mousemove --window "$window" 540 740
measure "stopped, focused text field"
"$close_request" "$window"
wait_for "hidden" hidden
measure "stopped, hidden, focused text field"
gdbus call --session --dest "$(awk '/^registered /{print $2; exit}' "$work/watcher.out")" \
  --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
wait_for "shown" shown
sleep 0.5
xdotool mousemove --window "$window" 280 150 click 1  # start
wait_for "serving" serving
xdotool mousemove 790 890
measure "sharing, shown"
"$close_request" "$window"
wait_for "hidden" hidden
measure "sharing, hidden"
