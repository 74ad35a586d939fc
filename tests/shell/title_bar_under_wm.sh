#!/usr/bin/env bash
# The title bar's buttons in the real window, under a virtual display with a
# window manager, pressed with a real pointer the way a person presses: down,
# held for 120 ms, up. Maximize toggles the window's maximized state, a press
# on the bar's label and a drag moves the window, Minimize iconifies it, and
# Close ends the launcher (nothing downloads, so the close guard lets it go).
#   title_bar_under_wm.sh <cvx-window-check>
set -euo pipefail
check="$1"
work="$(mktemp -d)"
xvfb_pid="" wm_pid="" app_pid=""
cleanup() {
  for pid in "$app_pid" "$wm_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- window check output"; cat "$work/app.out" || true; tail -20 "$work/app.err" || true
  exit 1
}

# Polls a condition (a shell command) until it holds, for at most $2 seconds.
wait_for() {
  local what="$1" seconds="$2" i
  for i in $(seq 1 $((seconds * 20))); do
    if eval "$what"; then return 0; fi
    sleep 0.05
  done
  return 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for '[ -s "$work/display" ]' 10 || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(tr -d '\n' <"$work/display")"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"
export MESA_SHADER_CACHE_DISABLE=true

openbox --sm-disable >"$work/wm.log" 2>&1 &
wm_pid=$!
wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' 20 ||
  { cat "$work/wm.log"; fail "the window manager did not start"; }

"$check" --title-bar >"$work/app.out" 2>"$work/app.err" &
app_pid=$!
wait_for 'grep -q "title bar ready" "$work/app.out" || ! kill -0 $app_pid 2>/dev/null' 90 ||
  fail "the page did not show its title bar"
grep -q "title bar ready" "$work/app.out" || { tail -20 "$work/app.err"; fail "the page did not show its title bar"; }

wid=""
find_window() { wid="$(xdotool search --onlyvisible --name '^Corvantis Launcher$' 2>/dev/null | head -1 || true)"; [ -n "$wid" ]; }
wait_for find_window 20 || fail "no window named Corvantis Launcher"

# Window geometry in root coordinates: X, Y, WIDTH, HEIGHT.
geometry() { eval "$(xdotool getwindowgeometry --shell "$wid")"; }
state() { xprop -id "$wid" _NET_WM_STATE 2>/dev/null || true; }
maximized() { state | grep -q _NET_WM_STATE_MAXIMIZED_HORZ; }
iconic() { xprop -id "$wid" WM_STATE 2>/dev/null | grep -qi 'iconic'; }

# A person's press at a point of the window: down, held, up.
press() {
  xdotool mousemove --window "$wid" "$1" "$2" sleep 0.05 mousedown 1 sleep 0.12 mouseup 1
}
# The three buttons are 46 px wide at the bar's right end; the bar is 32 px high.
press_button() {
  geometry
  case "$1" in
    Close) press $((WIDTH - 23)) 16 ;;
    Maximize) press $((WIDTH - 69)) 16 ;;
    Minimize) press $((WIDTH - 115)) 16 ;;
  esac
}

maximized && fail "the window starts maximized"
# The page follows a new window size a moment later; the next press waits
# for it, as a person's eyes would.
page_width() { grep -q "page width $1\$" "$work/app.out"; }
press_button Maximize
wait_for maximized 20 || fail "a held press on Maximize did not maximize the window ($(state))"
wait_for 'page_width 1280' 20 || fail "the page did not follow the maximized window"
echo "Maximize: maximized"
press_button Maximize
wait_for '! maximized' 20 || fail "a second press on Maximize did not restore the window ($(state))"
wait_for 'page_width 960' 20 || fail "the page did not follow the restored window"
echo "Maximize again: restored"

# The bar elsewhere still moves the window.
geometry
x0=$X y0=$Y
# The button stays down until the page has asked for the move.
xdotool mousemove --window "$wid" 40 16 sleep 0.05 mousedown 1
wait_for 'grep -q "pressed label" "$work/app.out"' 20 || { xdotool mouseup 1; fail "the press on the label did not reach the page"; }
xdotool mousemove_relative -- 20 10 sleep 0.1 mousemove_relative -- 40 20 sleep 0.1 \
  mousemove_relative -- 60 30
moved() { geometry; [ "$X" -ge $((x0 + 100)) ] && [ "$Y" -ge $((y0 + 50)) ]; }
# The window manager takes the drag over when it gets to it, and then moves
# the window by the pointer's whole way from the press at its next motion:
# the pointer stirs in place until the window has followed, however late
# that is (the limit only keeps a broken drag from hanging the test).
stir() { xdotool mousemove_relative -- 1 0 sleep 0.05 mousemove_relative -- -1 0; }
stir_until_moved() {
  local i
  for i in $(seq 1 1200); do
    if moved; then return 0; fi
    stir
    sleep 0.05
  done
  return 1
}
stir_until_moved || { xdotool mouseup 1; fail "dragging the title bar did not move the window (from $x0,$y0 to $X,$Y)"; }
xdotool mouseup 1
echo "drag on the bar: moved from $x0,$y0 to $X,$Y"

press_button Minimize
wait_for iconic 20 || fail "a held press on Minimize did not minimize the window"
echo "Minimize: iconic"
xdotool windowactivate "$wid" >/dev/null 2>&1 || xdotool windowmap "$wid"
wait_for '! iconic' 20 || fail "the window did not come back"

press_button Close
wait_for '! kill -0 $app_pid 2>/dev/null' 30 || fail "a held press on Close did not close the window"
set +e
wait "$app_pid"
rc=$?
set -e
app_pid=""
[ "$rc" -eq 0 ] || fail "the launcher ended with $rc after Close"
echo "Close: the launcher ended with 0"
