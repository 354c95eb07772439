#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing (as
# root, or through sudo; without either it says what to install).
set -euo pipefail
packages=(cmake ninja-build ccache g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libxml2-dev libsqlite3-dev libjpeg62-turbo-dev libpng-dev
          clang libclang-rt-14-dev
          qtbase5-dev qttools5-dev qttools5-dev-tools fonts-dejavu-core xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
    if ! command -v sudo >/dev/null 2>&1; then
      echo "The build needs these Debian packages, which are not installed: ${missing[*]}" >&2
      echo "There is no sudo here to install them: as root, run" >&2
      echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
      echo "then run this command again." >&2
      exit 1
    fi
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
