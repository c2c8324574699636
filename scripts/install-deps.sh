#!/usr/bin/env bash
# Installs every Debian and npm package the build, the launcher and the tests need.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

APT_PACKAGES=(
  build-essential cmake pkg-config ninja-build clang clang-format libclang-rt-14-dev
  libgtk-3-dev libglib2.0-dev libwebkit2gtk-4.1-dev libboost1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libbrotli-dev brotli
  zlib1g-dev libdeflate-dev libbz2-dev libzstd-dev libspdlog-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth webkit2gtk-driver trayer xcompmgr xdotool x11-utils imagemagick
  openssl zip unzip libarchive-tools 7zip zstd python3 desktop-file-utils findutils util-linux
  dbus-x11 at-spi2-core
  dbus-daemon python3-gi gir1.2-atspi-2.0
  busybox
)
# Node.js (with its npm) may come from elsewhere on the machine; only install Debian's when absent.
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(nodejs npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end and end-to-end test packages, from the lock files.
for dir in ui tests/e2e testbed tests/app_features/node; do
  if [ -f "$here/$dir/package.json" ]; then
    if [ -f "$here/$dir/package-lock.json" ]; then
      (cd "$here/$dir" && { [ -d node_modules ] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error; })
    else
      (cd "$here/$dir" && npm install --no-audit --no-fund --loglevel=error)
    fi
  fi
done
