#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the code's layout (clang-format) need.
# Safe to run again: it only calls apt-get when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libxxhash-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  # The code's layout is .clang-format's.
  clang-format
  libvterm-dev libpam0g-dev libpam-wrapper libacl1-dev
  libx11-dev xvfb
  qt6-base-dev dbus
  libxcb1-dev libxcb-res0-dev libjpeg-dev
  libcups2-dev cups-daemon cups-client
  # The runner opens these on first use rather than linking them, so no
  # link names them: the libraries themselves, by their package names.
  libcups2 libjpeg62-turbo libxcb1 libxcb-res0 libx11-6 libvterm0 libpam0g
  mailcap media-types
  xdotool imagemagick
  strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
