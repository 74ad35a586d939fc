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
  # window once the interface has loaded.
  shots="$build/screenshots"
  mkdir -p "$shots"
  echo "No display found: running the launcher under Xvfb; its window is saved to $shots/make-run.png" >&2
  xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    "$1" & launcher=$!
    sleep 8
    xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > "$2/make-run.png" || echo "could not take the screenshot" >&2
    wait "$launcher"' run-dev "$build/corvantis-launcher" "$shots"
fi
