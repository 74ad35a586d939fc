#!/usr/bin/env bash
# The real window under a virtual display: the self-check run (the page
# loads, a command answers, size and frame, a new-window link goes to the
# system browser, a refused operation, an event and channel messages from a
# worker thread, the system's close request answered by the interface's
# close guard, a snapshot kept in the build folder), then the launcher
# itself (its window "Corvantis Launcher" appears at 960x680 without a frame).
#   window_under_xvfb.sh <cvx-window-check> <corvantis-launcher> <screens folder>
set -euo pipefail
check="$1" launcher="$2" screens="$3"
mkdir -p "$screens"
work="$(mktemp -d)"
xvfb_pid="" launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null || true; wait "$launcher_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(tr -d '\n' <"$work/display")"
# The launcher's own folders (log file, web view data) go to the scratch folder.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
# The web view's helper processes outlive a killed launcher for a moment.
export MESA_SHADER_CACHE_DISABLE=true

set +e
timeout 120 "$check" "$screens/window-check.png" >"$work/check.out" 2>"$work/check.err"
rc=$?
set -e
cat "$work/check.out"
if [ "$rc" -ne 0 ] || ! grep -q '"failures":\[\]' "$work/check.out"; then
  echo "self-check failed with exit code $rc"
  tail -20 "$work/check.err"
  exit 1
fi
if grep -q '"page":"interface"' "$work/check.out"; then
  grep -qx 'the close request went to the page' "$work/check.out" ||
    { echo "the system's close request did not go to the interface's close guard"; exit 1; }
fi
opened="$(grep -cx 'open https://corvantis.net/news/42' "$work/check.out" || true)"
[ "$opened" = 1 ] || { echo "the link went to the system browser $opened times, not once"; exit 1; }
[ -s "$screens/window-check.png" ] || { echo "no snapshot"; exit 1; }
echo "snapshot: $screens/window-check.png"

"$launcher" >"$work/launcher.out" 2>&1 &
launcher_pid=$!
wid=""
for _ in $(seq 1 400); do
  # awk reads to the end: leaving early would fail the pipe on SIGPIPE.
  wid="$(xwininfo -root -tree 2>/dev/null | awk '/"Corvantis Launcher"/ && /960x680/ && !found {print $1; found=1}' || true)"
  [ -n "$wid" ] && break
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$wid" ]; then
  echo "the launcher's window did not appear at 960x680"
  xwininfo -root -tree || true
  cat "$work/launcher.out"
  exit 1
fi
# Motif hints: flags, functions, decorations; decorations 0 means no frame.
hints="$(xprop -id "$wid" _MOTIF_WM_HINTS)"
echo "$hints"
decorations="$(echo "$hints" | awk -F'[=,]' '{gsub(/ /, "", $4); print $4}')"
[ "$decorations" = "0x0" ] || { echo "the window asks for a frame"; exit 1; }
echo "launcher window $wid: 960x680, no frame"
