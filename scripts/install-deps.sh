#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# they are missing. Usage: scripts/install-deps.sh run|test
set -euo pipefail

packages=(cmake g++ make pkg-config libjavascriptcoregtk-4.1-dev)
if [ "${1:-run}" = test ]; then
  packages+=(libgtest-dev clang clang-format libclang-rt-14-dev chromium fonts-noto-color-emoji)
  # The browser tests drive Chromium and WebKitGTK's MiniBrowser over WebDriver, the latter on a
  # virtual display (xauth is what xvfb-run needs besides).
  packages+=(chromium-driver webkit2gtk-driver xvfb xauth)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
