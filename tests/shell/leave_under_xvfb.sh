#!/usr/bin/env bash
# A launcher that ends while P2P runs has withdrawn from the coordinator by
# the time its process is gone: once when its window is closed, once through
# the exit operation. The real window under a virtual display, against the
# local service stand-in, which afterwards no longer knows the peer.
#   leave_under_xvfb.sh <cvx-window-check> <cvx-devserver>
set -euo pipefail
check="$1" devserver="$2"
work="$(mktemp -d)"
xvfb_pid="" dev_pid=""
cleanup() {
  for pid in "$dev_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
  exit 1
}
# Checks a condition (a shell command) every 50 ms for at most $2 seconds.
poll() {
  local i
  for i in $(seq 1 $(($2 * 20))); do eval "$1" && return 0; sleep 0.05; done
  return 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
poll '[ -s "$work/display" ]' 10 || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '\n' <"$work/display")"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
export MESA_SHADER_CACHE_DISABLE=true
mkdir -p "$HOME" "$work/install"

"$devserver" --threads 2 >"$work/devserver.out" 2>"$work/devserver.err" &
dev_pid=$!
poll 'grep -q "^api_base=" "$work/devserver.out"' 30 || fail "the stand-in did not start"
api_base="$(sed -n 's/^api_base=\([^ ]*\) .*/\1/p' "$work/devserver.out")"

for how in close exit; do
  set +e
  timeout 120 "$check" --leave "$how" "$api_base" "$work/install" >"$work/$how.out" 2>"$work/$how.err"
  rc=$?
  set -e
  [ "$rc" -eq 0 ] || fail "the launcher ended with $rc ($how)"
  peer="$(sed -n 's/.*p2p {"active":true,"peer_id":"\([^"]*\)".*/\1/p' "$work/$how.out" | head -1)"
  [ -n "$peer" ] || fail "P2P did not start ($how)"
  # A peer the coordinator knows is answered "ok": true.
  reply="$(curl -sS -X POST -H 'Content-Type: application/json' \
    -d "{\"peerId\":\"$peer\",\"uploadBytes\":0}" "$api_base/peers/heartbeat")"
  [ "$reply" = '{"ok":false,"enabled":true}' ] || fail "the coordinator still knows $peer after the launcher ended ($how): $reply"
  echo "$how: $peer withdrawn"
done
