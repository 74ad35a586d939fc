#!/usr/bin/env bash
# Starts the local service stand-in and the launcher built for it (make run).
# The stand-in stops when the launcher's window is closed.
set -euo pipefail
build="${1:-build-run}"
# shellcheck disable=SC1091
source "$build/dev-service/settings.env"

release="$build/dev-service/release"
# UPDATE_OFFER=newer make run: the feed offers a newer launcher (see
# cvx-devserver --help); installing it ends the launcher.
"$build/cvx-devserver" --port "$API_PORT" --download-port "$DOWNLOAD_PORT" --relay-port "$RELAY_PORT" --key "$KEY" \
  --api-key "$API_KEY" --launcher-key "$LAUNCHER_KEY" --release-dir "$release" --generate 64M \
  --update-key "$UPDATE_KEY" --update-offer "${UPDATE_OFFER:-none}" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

# Wait until the stand-in answers before the launcher asks it anything.
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$API_PORT/api/v1/status" >/dev/null 2>&1; then break; fi
  sleep 0.1
done

# The sample release's loader is a shell script; a stand-in layer starts it
# where wine would start the real one.
WINE="${WINE:-$(cd "$(dirname "$0")" && pwd)/dev-wine.sh}"
export WINE

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$build/corvantis-launcher"
else
  # No display: run the launcher on a virtual one and keep a picture of its
  # window once the interface has painted (RUN_SHOT_LIMIT seconds at most,
  # 60 by default).
  shots="$build/screenshots"
  mkdir -p "$shots"
  echo "No display found: running the launcher under Xvfb; its window is saved to $shots/make-run.png" >&2
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    launcher="$1" shots="$2" limit="$3"
    frames="$(mktemp -d)"
    trap "rm -rf \"\$frames\"" EXIT
    "$launcher" & pid=$!
    grab() { xwd -root -silent 2>/dev/null | xwdtopnm >"$frames/$1" 2>/dev/null; }
    # A window whose page has not painted shows one colour on the black
    # screen; the interface, with its text and pictures, shows many.
    painted() { [ "$(ppmhist -noheader "$frames/frame" 2>/dev/null | wc -l)" -gt 16 ]; }
    shown=""
    end=$((SECONDS + limit))
    while [ "$SECONDS" -lt "$end" ] && kill -0 "$pid" 2>/dev/null; do
      grab frame && painted && { shown=1; break; }
      sleep 0.5
    done
    if [ -n "$shown" ]; then
      # Fonts, pictures and the first answers still arrive for a moment:
      # wait until the window has not changed for 2 s, or 15 s at most (a
      # page with an animation never settles).
      settle=$((SECONDS + 15)) same=0
      while [ "$same" -lt 4 ] && [ "$SECONDS" -lt "$settle" ] && kill -0 "$pid" 2>/dev/null; do
        sleep 0.5
        grab next || break
        if cmp -s "$frames/next" "$frames/frame"; then same=$((same + 1)); else same=0; fi
        mv "$frames/next" "$frames/frame"
      done
    elif kill -0 "$pid" 2>/dev/null; then
      echo "the launcher'"'"'s window showed no interface within ${limit} s: its picture shows the window as it was" >&2
    else
      echo "the launcher ended before its interface painted" >&2
    fi
    if [ -s "$frames/frame" ] && pnmtopng <"$frames/frame" >"$shots/make-run.png" 2>/dev/null; then
      echo "saved $shots/make-run.png" >&2
    else
      echo "could not take the screenshot" >&2
    fi
    wait "$pid"' run-dev "$build/corvantis-launcher" "$shots" "${RUN_SHOT_LIMIT:-60}"
fi
