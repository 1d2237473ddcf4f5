#!/usr/bin/env bash
# Installs the Debian packages the service, its installer, its tests and its
# benchmarks need.
# Runs apt-get only when something is missing, so a prepared machine pays nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libmicrohttpd-dev libgnutls28-dev libmbedtls-dev libjsmn-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev valgrind
  clang libclang-rt-14-dev clang-format
  gnutls-bin openssl curl python3 util-linux procps iproute2 wrk
  libp11-kit-dev p11-kit libjansson-dev libassuan-dev libgpg-error-dev libpsl-dev publicsuffix
  pinentry-gtk2 xvfb xdotool imagemagick
  softhsm2 opensc python3-pykcs11
  chromium firefox-esr libnss3-tools ca-certificates systemd
  debhelper dpkg-dev fakeroot lintian ccache
)
# Node.js and npm run the page client's tests; a machine that has them
# already, from whatever source, keeps its own.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
