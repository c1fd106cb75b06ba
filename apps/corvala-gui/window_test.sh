#!/bin/bash
# corvala-gui with its window on a private Xvfb and its tray on a private
# session bus with a stand-in watcher: the tray's properties and menu over
# D-Bus, frames drawn only when something changed (counted through
# CORVALA_TEST_FRAME_LOG), a password typed and edited with quick key taps,
# every tray command given to the hidden or minimised window leaving the
# keyboard focus where it was, start sharing by a click, the login page served,
# the address copied from the tray menu, stop, the password replaced after
# Ctrl+A and Shift+Home chords sent at once, close and reopen from the tray,
# quit; then the window at twice the pixels a point on a 1080-pixel-high
# screen: it fits, a password typed fast with a click on its copy button right
# after arrives whole, and the chords replace it there too. At both sizes a
# second start shows its message box and ends with it.
# Usage: window_test.sh corvala-gui fake_status_notifier_watcher x11_close_request x11_focus_holder x11_key_tap
# With WINDOW_TEST_WM=openbox, all of it runs under that window manager.
# With CORVALA_SCREENSHOTS=<folder>, the stopped and running window and the
# message box at both sizes are kept there.
set -u
if [ -z "${WINDOW_TEST_BUS:-}" ]; then
  exec env WINDOW_TEST_BUS=1 dbus-run-session -- bash "$0" "$@"
fi
gui="$1" watcher="$2" close_request="$3" focus_holder="$4" key_tap="$5"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- corvala-gui stderr"; cat "$work/gui.err" 2>/dev/null
  echo "--- watcher"; cat "$work/watcher.out" 2>/dev/null
  exit 1
}
# until <what> <tries of 0.1 s> <command...>
until_true() {
  local what="$1" tries="$2"; shift 2
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  fail "$what"
}

# -noreset: the root window keeps its resources when the last client leaves.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
until_true "Xvfb did not start" 100 test -s "$work/display"
export DISPLAY=":$(head -n1 "$work/display")"
wm="${WINDOW_TEST_WM:-}"
if [ -n "$wm" ]; then
  "$wm" --sm-disable >"$work/wm.out" 2>&1 &
  pids+=($!)
  wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  until_true "$wm did not start" 100 wm_ready
fi

"$watcher" >"$work/watcher.out" &
watcher_pid=$!
pids+=($watcher_pid)
until_true "watcher not ready" 50 grep -q '^ready$' "$work/watcher.out"

# A relay agent that reports a device code and stays until it is killed. Its
# message holds characters the window's fonts gain only when it arrives.
cat >"$work/agent.sh" <<'AGENT'
echo $$ >"$AGENT_PID_FILE"
echo 'CORVALA_STATUS {"online":true,"device":"12345678","message":"연결됨 ✓"}'
exec sleep 60
AGENT
port=$((20000 + RANDOM % 20000))
export XDG_DATA_HOME="$work/data" CORVALA_NODE=/bin/sh CORVALA_AGENT_PATH="$work/agent.sh" \
  AGENT_PID_FILE="$work/agent.pid" CORVALA_RELAY_URL="https://relay.test/p2p" \
  CORVALA_TEST_FRAME_LOG="$work/frames"
"$gui" --port "$port" >"$work/gui.out" 2>"$work/gui.err" &
gui_pid=$!
pids+=($gui_pid)
until_true "no tray registered" 100 grep -q '^registered ' "$work/watcher.out"
service=$(awk '/^registered /{print $2; exit}' "$work/watcher.out")
grep -q "^\[corvala-ui\] CJK 字体已加载: /usr/share/fonts/truetype/wqy/wqy-microhei.ttc$" "$work/gui.err" \
  || fail "font line"

item() { gdbus call --session --dest "$service" --object-path /StatusNotifierItem "$@"; }
menu() { gdbus call --session --dest "$service" --object-path /MenuBar "$@"; }
property() { item --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
click_menu() { menu --method com.canonical.dbusmenu.Event "$1" clicked '<int32 0>' 0 >/dev/null || fail "menu event $1"; }

[ "$(property ToolTip)" = "(<('', @a(iiay) [], 'Corvala', '')>,)" ] || fail "tooltip: $(property ToolTip)"
[ "$(property Menu)" = "(<objectpath '/MenuBar'>,)" ] || fail "menu path"
icon=$(property IconPixmap)
# 32 x 32, the top-left pixel transparent, (0, 5) green in ARGB.
case "$icon" in "(<[(32, 32, [byte 0x00, 0x00, 0x00, 0x00, "*) ;; *) fail "icon: ${icon:0:80}" ;; esac
argb=$(echo "$icon" | grep -o '0x[0-9a-f][0-9a-f]' | sed -n "$((5 * 32 * 4 + 1)),$((5 * 32 * 4 + 4))p" | tr '\n' ' ')
[ "$argb" = "0xff 0x23 0x86 0x36 " ] || fail "icon pixel (0, 5): $argb"
layout=$(menu --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]')
for caption in "打开 Corvala" "开始 / 停止共享" "复制本机地址" "'separator'" "退出"; do
  [[ "$layout" == *"$caption"* ]] || fail "menu layout lacks $caption: $layout"
done

window=$(xdotool search --name '^Corvala$' | head -n1)
[ -n "$window" ] || fail "no window"
shot() {
  local geometry x y
  xdotool mousemove 790 890  # off the window: no hovered widget in the picture
  sleep 0.3
  geometry=$(xwininfo -id "$window")
  x=$(echo "$geometry" | awk '/Absolute upper-left X/{print $4}')
  y=$(echo "$geometry" | awk '/Absolute upper-left Y/{print $4}')
  ffmpeg -loglevel error -y -f x11grab -video_size 560x760 -i "$DISPLAY+$x,$y" -frames:v 1 "$1" || fail "screenshot $1"
}
mapped() { xwininfo -id "$window" | grep -q 'Map State: IsViewable'; }
position() { xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} END{print x "," y}'; }
hidden() { ! mapped; }
frames() { stat -c %s "$work/frames" 2>/dev/null || echo 0; }
# frames_within <what> <seconds> <most>: the frames drawn over that time. The
# window is left alone meanwhile: what is counted is what it draws on its own.
frames_within() {
  local before after
  before=$(frames)
  sleep "$2"
  after=$(frames)
  [ $((after - before)) -le "$3" ] || fail "$1: $((after - before)) frames in $2 s, at most $3 expected"
}
# Waits (at most 15 s) until the window draws no more than its blink or
# repaint asks for: the frames of earlier input may still be under way.
quiet() {
  local before
  for _ in $(seq 15); do
    before=$(frames)
    sleep 1
    [ $(($(frames) - before)) -le 3 ] && return 0
  done
  fail "the window keeps drawing: $(($(frames) - before)) frames in the last second"
}
login() {
  curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' -H "origin: http://127.0.0.1:$port" \
    -d "{\"password\":\"$1\"}" "http://127.0.0.1:$port/api/login"
}
# replace_by_chord <field x> <field y> <copy x> <copy y> <text...>: the window
# given the keyboard; then for each text, the field clicked, all its text
# selected by a chord sent at once as an injector sends it (Ctrl+A, or End and
# then Shift+Home, in turn), the text typed and the field's copy button
# pressed: the field holds that text alone.
replace_by_chord() {
  local field_x="$1" field_y="$2" copy_x="$3" copy_y="$4" round=0 chord text
  shift 4
  xdotool windowfocus "$window"
  window_focused() { [ "$(xdotool getwindowfocus)" = "$window" ]; }
  until_true "the window did not get the keyboard" 50 window_focused
  for text in "$@"; do
    round=$((round + 1))
    chord=(ctrl+a)
    [ $((round % 2)) = 0 ] && chord=(End shift+Home)
    xdotool mousemove --window "$window" "$field_x" "$field_y" click 1
    xdotool key --delay 0 "${chord[@]}"
    xdotool type --delay 5 "$text"
    xdotool mousemove --window "$window" "$copy_x" "$copy_y" click 1
    for _ in $(seq 100); do [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$text" ] && break; sleep 0.1; done
    [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$text" ] \
      || fail "round $round, ${chord[*]} then '$text' typed: the field held '$(xclip -o -selection clipboard 2>/dev/null)'"
  done
}
serving() { curl -sf "http://127.0.0.1:$port/" 2>/dev/null | grep -q '<title>Corvala</title>'; }
not_serving() { ! curl -s "http://127.0.0.1:$port/" >/dev/null 2>&1; }
# A second start while the window runs: the message box, in front with the
# keyboard and its text on standard error too (for scripts). box_start sets
# box_pid and box (its window) and waits until the box draws no more.
box_start() {
  rm -f "$work/box-frames"
  CORVALA_TEST_FRAME_LOG="$work/box-frames" "$gui" --port "$port" >"$work/box.out" 2>"$work/box.err" &
  box_pid=$!
  pids+=($box_pid)
  box_shown() { box=$(xdotool search --all --onlyvisible --pid "$box_pid" --name '^Corvala$' 2>/dev/null | head -n1); [ -n "$box" ]; }
  until_true "no message box" 200 box_shown
  box_focused() { [ "$(xdotool getwindowfocus)" = "$box" ]; }
  for _ in $(seq 50); do box_focused && break; sleep 0.1; done
  box_focused || fail "the keyboard focus is on $(xdotool getwindowfocus), not on the message box $box"
  [ "$(cat "$work/box.err")" = "Corvala 已在运行(请看屏幕右下角通知栏图标)。" ] && [ ! -s "$work/box.out" ] \
    || fail "second start's output: $(cat "$work/box.out" "$work/box.err")"
  read -r box_x box_y box_width box_height < <(xwininfo -id "$box" |
    awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /^  Width:/{w=$2} /^  Height:/{h=$2} END{print x, y, w, h}')
  [ "$box_x" -ge 0 ] && [ "$box_y" -ge 0 ] && [ $((box_x + box_width)) -le 1920 ] && [ $((box_y + box_height)) -le 1080 ] \
    || fail "the message box leaves the screen: ${box_width}x${box_height} at $box_x,$box_y"
  local before
  for _ in $(seq 30); do
    before=$(stat -c %s "$work/box-frames")
    sleep 0.5
    [ "$(stat -c %s "$work/box-frames")" = "$before" ] && return 0
  done
  fail "the message box keeps drawing"
}
# box_ends <what> <exit code>
box_ends() {
  box_gone() { ! kill -0 "$box_pid" 2>/dev/null; }
  until_true "$1 did not end the message box" 100 box_gone
  wait "$box_pid"; local code=$?
  [ "$code" = "$2" ] || fail "the message box ended by $1 with exit code $code"
}
box_shot() {
  ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size "${box_width}x${box_height}" \
    -i "$DISPLAY+$box_x,$box_y" -frames:v 1 "$1" || fail "screenshot $1"
}
# The OK button's middle, in pixels from the box's top left, at <pixels a point>.
box_click_ok() { xdotool mousemove --window "$box" $((box_width - 64 * $1)) $((box_height - 28 * $1)) click 1; }
sleep 0.5
shots="${CORVALA_SCREENSHOTS:-$work}"
shot "$shots/corvala-gui-stopped.png"
frames_within "idle, stopped" 2 1

# The password field, typed into: each letter, and five backspace taps sent
# at once (each press and release together, all within a millisecond) that
# must all reach the field.
xdotool mousemove --window "$window" 200 303 click 1  # the password field
xdotool type --delay 40 abcdefghijklmnopq
"$key_tap" BackSpace BackSpace BackSpace BackSpace BackSpace || fail "key tap"
xdotool mousemove --window "$window" 540 740  # still over the window, away from widgets
quiet
# The text cursor blinks 0.8 s on and 0.4 s off: a frame at each turn, 10 in
# 6 s (a busy machine may add a late one).
frames_within "idle with a focused text field" 6 13

# Another program has the keyboard; the window, hidden with its field still
# focused, draws nothing, and shown by any tray command it leaves the focus
# alone.
"$focus_holder" >"$work/holder" &
pids+=($!)
until_true "no focus holder" 50 test -s "$work/holder"
holder=$(printf '%d' "$(cat "$work/holder")")
holder_focused() { [ "$(xdotool getwindowfocus)" = "$holder" ]; }
until_true "the holder has no focus" 50 holder_focused
# focus_stays <what>: the holder keeps the focus for a second after it.
focus_stays() {
  for _ in $(seq 10); do holder_focused || fail "$1 took the focus"; sleep 0.1; done
}
"$close_request" "$window"
until_true "close did not hide the window" 50 hidden
frames_within "hidden with a focused text field" 2 0
item --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activate"
until_true "activate did not show the window" 50 mapped
focus_stays "activate"
# The menu's show, toggle (stopped again below) and copy, each given to the
# hidden window.
for entry in 1 2 3; do
  "$close_request" "$window"
  until_true "close did not hide the window" 50 hidden
  click_menu "$entry"
  until_true "menu entry $entry did not show the window" 50 mapped
  focus_stays "menu entry $entry"
done
toggle_back() { click_menu 2; until_true "the menu's toggle did not stop sharing" 100 not_serving; }
until_true "the menu's toggle did not start sharing" 100 serving
toggle_back
# Minimised (a window manager unmaps it), then shown from the tray where it was.
place=$(position)
xdotool windowminimize "$window"
[ -n "$wm" ] && until_true "not minimised" 50 hidden
item --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activate"
until_true "activate did not restore the window" 50 mapped
focus_stays "restoring from minimised"
[ "$(position)" = "$place" ] || fail "restored at $(position), not at $place"

# The start button spans the first card (the stop button takes its place).
press_hero() { xdotool mousemove --window "$window" 280 150 click 1; }
press_hero
until_true "the host does not serve its page" 100 serving
[ "$(login abcdefghijkl)" = 200 ] || fail "the typed and edited password does not log in"
[ "$(login abcdefghijklm)" != 200 ] || fail "a backspace was lost"
until_true "no device code from the agent" 50 test -s "$work/agent.pid"
sleep 1
shot "$shots/corvala-gui-running.png"
# While sharing the window looks at the status every 500 ms but draws only
# when it changed (the agent here reports once); hidden, it does neither.
xdotool mousemove 790 890
quiet
frames_within "sharing, shown" 4 3
"$close_request" "$window"
until_true "close did not hide the window" 50 hidden
frames_within "sharing, hidden" 2 0
item --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activate"
until_true "activate did not show the window" 50 mapped

click_menu 3  # copy_addr
copied() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = "http://127.0.0.1:$port" ]; }
until_true "the local address was not copied" 50 copied

press_hero
until_true "still serving after stop" 100 not_serving
agent=$(cat "$work/agent.pid")
until_true "the agent outlived the share" 50 test ! -e "/proc/$agent"
replace_by_chord 200 303 180 345 chord-1 chord-2 chord-3 chord-4 chord-5 chord-6

# Moved by its title, closed and shown again, the window is where it was put.
# (Only a window manager would place it afresh; without one this checks the
# dragging and that showing keeps the place.)
start=$(position)
xdotool mousemove --window "$window" 50 25 mousedown 1
for step in 1 2 3 4 5; do xdotool mousemove_relative -- 8 6; sleep 0.05; done
xdotool mouseup 1
moved_away() { [ "$(position)" != "$start" ]; }
until_true "dragging the title did not move the window from $start" 50 moved_away
moved=$(position)
"$close_request" "$window"
until_true "close did not hide the window" 50 hidden
kill -0 "$gui_pid" || fail "closing ended the program"
item --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null || fail "activate"
until_true "activate did not show the window" 50 mapped
[ "$(position)" = "$moved" ] || fail "shown again at $(position), not at $moved"

# The watcher goes away while the window is hidden: the window shows itself
# (nothing else could bring it back), again without taking the focus.
xdotool windowfocus "$holder"
until_true "the holder did not get the focus back" 50 holder_focused
"$close_request" "$window"
until_true "close did not hide the window" 50 hidden
kill "$watcher_pid"
until_true "the window was not shown when the watcher went away" 50 mapped
focus_stays "showing on the watcher's leave"
"$watcher" >>"$work/watcher.out" &
watcher_pid=$!
pids+=($watcher_pid)
registrations() { grep -c '^registered ' "$work/watcher.out"; }
registered_again() { [ "$(registrations)" -ge 2 ]; }
until_true "the tray did not register with the new watcher" 100 registered_again

# Linux keeps 15 bytes of a thread's name.
threads=$(cat /proc/"$gui_pid"/task/*/comm)
for name in corvala-tray-icon corvala-tray-menu; do
  grep -qx "${name:0:15}" <<<"$threads" || fail "no thread $name"
done
# The message box at 96 dpi: it draws nothing while it waits; Enter ends it,
# and so does a click on OK. Asked to run headless, a second start only says so.
box_start
box_shot "$shots/corvala-gui-message-box-96.png"
box_width_96=$box_width
before_idle=$(stat -c %s "$work/box-frames")
sleep 2
[ "$(stat -c %s "$work/box-frames")" = "$before_idle" ] || fail "the message box drew while it waited"
xdotool key Return
box_ends Enter 0
box_start
box_click_ok 1
box_ends "a click on OK" 0
timeout 60 "$gui" --headless --port "$port" >"$work/box.out" 2>"$work/box.err"; code=$?
[ "$code" = 0 ] && [ "$(cat "$work/box.err")" = "Corvala 已在运行(请看屏幕右下角通知栏图标)。" ] \
  || fail "a headless second start: $code $(cat "$work/box.out" "$work/box.err")"

click_menu 5  # quit
for _ in $(seq 100); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gui_pid" 2>/dev/null && fail "quit did not end the program"
wait "$gui_pid"; code=$?
[ "$code" = 0 ] || fail "exit code $code"

# At 192 dpi (Xft.dpi, read by the window system layer at start) a point is two
# pixels: the window would open at 1120 x 1520 pixels with a minimum of
# 960 x 1240, taller than this 1080-pixel screen; both fit it instead (the
# panels scroll), and the widgets sit at twice their places.
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER $'Xft.dpi:\t192\n' || fail "xprop"
port=$((port + 1))
before=$(registrations)
"$gui" --port "$port" >"$work/gui.out" 2>"$work/gui.err" &
gui_pid=$!
pids+=($gui_pid)
new_tray() { [ "$(registrations)" -gt "$before" ]; }
until_true "no tray registered at 192 dpi" 100 new_tray
service=$(awk '/^registered /{name=$2} END{print name}' "$work/watcher.out")
window=$(xdotool search --name '^Corvala$' | head -n1)
read -r x y width height < <(xwininfo -id "$window" |
  awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /^  Width:/{w=$2} /^  Height:/{h=$2} END{print x, y, w, h}')
[ "$width" = 1120 ] || fail "window width at 192 dpi: $width"
[ $((y + height)) -le 1080 ] && [ "$x" -ge 0 ] && [ "$y" -ge 0 ] \
  || fail "the window at 192 dpi leaves the screen: ${width}x${height} at $x,$y"
minimum=$(xprop -id "$window" WM_NORMAL_HINTS | awk '/minimum size/{print $5 "x" $7}')
[ "${minimum%x*}" = 960 ] && [ "${minimum#*x}" -le "$height" ] || fail "minimum size at 192 dpi: $minimum"
sleep 0.5

# A password typed fast, and a click on its copy button right after: the click
# waits behind the typing, which arrives whole. Each character costs the
# window two of its slow frames, so the typing outruns them.
password=correct-horse-battery-staple
xdotool mousemove --window "$window" 400 606 click 1  # the password field
xdotool type --delay 5 "$password"
xdotool mousemove --window "$window" 360 690 click 1  # its copy button
copied_password() { [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$password" ]; }
for _ in $(seq 150); do copied_password && break; sleep 0.1; done
copied_password || fail "the password typed before the click was not copied whole: '$(xclip -o -selection clipboard)'"
replace_by_chord 400 606 360 690 chord-1 chord-2 chord-3 chord-4 chord-5 "$password"

xdotool mousemove --window "$window" 560 300 click 1  # the start button
until_true "the start button is not at its scaled place" 100 serving
[ "$(login "$password")" = 200 ] || fail "the typed password does not log in"
# The message box at 192 dpi: twice the size, on the screen still; the
# window's close ends it, so does Escape, and a stop signal as any program's.
box_start
box_shot "$shots/corvala-gui-message-box-192.png"
[ "$box_width" -ge $((2 * box_width_96 - 8)) ] && [ "$box_width" -le $((2 * box_width_96 + 8)) ] \
  || fail "the message box is $box_width pixels wide at 192 dpi, $box_width_96 at 96"
"$close_request" "$box"
box_ends "the window's close" 0
box_start
xdotool key Escape
box_ends Escape 0
box_start
kill -TERM "$box_pid"
box_ends "a stop signal" 143

click_menu 5  # quit
for _ in $(seq 100); do kill -0 "$gui_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gui_pid" 2>/dev/null && fail "quit did not end the program at 192 dpi"
echo "corvala-gui window test passed${wm:+ under $wm}"
