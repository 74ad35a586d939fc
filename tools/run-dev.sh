#!/usr/bin/env bash
# Starts the local service stand-in and the launcher built for it (make run).
# The stand-in stops when the launcher's window is closed.
set -euo pipefail
build="${1:-build-run}"
# shellcheck disable=SC1091
source "$build/dev-service/settings.env"

release="$build/dev-service/release"
"$build/cvx-devserver" --port "$API_PORT" --download-port "$DOWNLOAD_PORT" --key "$KEY" \
  --api-key "$API_KEY" --launcher-key "$LAUNCHER_KEY" --release-dir "$release" --generate 64M &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

# Wait until the stand-in answers before the launcher asks it anything.
for _ in $(seq 1 100); do
  if curl -fsS "http://127.0.0.1:$API_PORT/api/v1/status" >/dev/null 2>&1; then break; fi
  sleep 0.1
done

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$build/corvantis-launcher"
else
  echo "No display found: running the launcher under Xvfb (nothing will be shown)." >&2
  xvfb-run -a "$build/corvantis-launcher"
fi
