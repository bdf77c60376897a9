#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# they are missing. Usage: scripts/install-deps.sh run|test
set -euo pipefail

packages=(cmake g++ make pkg-config libjavascriptcoregtk-4.1-dev)
foreign_architectures=(arm64 armhf)
if [ "${1:-run}" = test ]; then
  packages+=(libgtest-dev clang clang-format libclang-rt-14-dev chromium fonts-noto-color-emoji)
  # The browser tests drive Chromium and WebKitGTK's MiniBrowser over WebDriver, the latter on a
  # virtual display (xauth is what xvfb-run needs besides).
  packages+=(chromium-driver webkit2gtk-driver xvfb xauth)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
  # The ARM builds: cross compilers, the target's engine and GoogleTest from
  # Debian's multiarch archive, and qemu-user to run what they build.
  packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user)
  for arch in "${foreign_architectures[@]}"; do
    packages+=("libjavascriptcoregtk-4.1-dev:$arch" "libgtest-dev:$arch")
  done
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
if [ "${1:-run}" = test ]; then
  for arch in "${foreign_architectures[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" ||
      "${sudo[@]}" dpkg --add-architecture "$arch"
  done
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
# Without recommends: qemu-user's would register the emulator with binfmt
# for the whole machine.
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
