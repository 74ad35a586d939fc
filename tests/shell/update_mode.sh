#!/usr/bin/env bash
# `--update` creates no window: it runs, and ends with 0, without any display.
#   update_mode.sh <corvantis-launcher>
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_DATA_HOME="$work/share" timeout 60 "$1" --update >"$work/out" 2>&1
rc=$?
set -e
cat "$work/out"
[ "$rc" -eq 0 ] || { echo "--update ended with $rc"; exit 1; }
# And without "--update" there is no display to open: a fatal start, code 101.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" XDG_DATA_HOME="$work/share" timeout 60 "$1" >"$work/out" 2>&1
rc=$?
set -e
cat "$work/out"
[ "$rc" -eq 101 ] || { echo "the normal mode without a display ended with $rc"; exit 1; }
