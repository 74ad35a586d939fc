#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, run and test the
# launcher. Idempotent: when every package is present it only checks and returns.
set -euo pipefail

APT_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libbrotli-dev libgtest-dev libgmock-dev libfmt-dev
  chromium
  libwebkit2gtk-4.1-dev xvfb xauth x11-utils
  openbox xdotool
  libsecret-1-dev
  aria2 curl openssl xdg-utils x11-apps netpbm
  minisign
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web interface's toolchain, pinned by ui/package-lock.json.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -d "$ROOT/ui/node_modules" ] || [ "$ROOT/ui/package-lock.json" -nt "$ROOT/ui/node_modules" ]; then
  (cd "$ROOT/ui" && npm ci --no-audit --no-fund && touch node_modules)
fi
