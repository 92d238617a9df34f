#!/usr/bin/env bash
# Installs everything the build, the tests and the program need on Debian 12. Idempotent.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev ca-certificates openssl libcurl4-openssl-dev libre2-dev libgumbo-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11 libbrotli-dev zlib1g-dev libfmt-dev
  libwebkit2gtk-4.1-dev libegl-dev webkit2gtk-driver xvfb xauth openbox x11-xserver-utils x11-apps xdotool x11-utils
  libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev liblo-tools curl python3 locales
  chromium
)

missing=()
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interface's build tools need Node 20.19 or later (Debian 12's own nodejs is older).
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "The web interface needs Node.js 20.19 or later; found $(node --version)" >&2
  exit 1
fi

if [ -f ui/package-lock.json ] && [ ! -f ui/node_modules/.package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
