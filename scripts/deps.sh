#!/usr/bin/env bash
# Installs the Debian 12 packages the shell needs to build, run and test.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates \
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri bubblewrap xdg-dbus-proxy \
  libasio-dev nlohmann-json3-dev libicu-dev libsodium-dev libcurl4-openssl-dev \
  libarchive-dev libzstd-dev libpugixml-dev libpango1.0-dev libcairo2-dev libfontconfig-dev libplist-dev zlib1g-dev \
  libgtest-dev libgmock-dev \
  libgdk-pixbuf-2.0-0 librsvg2-2 libwmf-0.2-7-gtk \
  fonts-crosextra-carlito fonts-crosextra-caladea fonts-liberation2 fonts-dejavu-core fonts-dejavu-extra \
  fonts-opensymbol fonts-droid-fallback fonts-noto-core fonts-noto-cjk \
  libx11-dev libxi-dev libxtst-dev x11-xkb-utils \
  xvfb xauth openbox metacity xdotool x11-utils imagemagick poppler-utils python3 python3-docx \
  dbus-daemon desktop-file-utils xdg-utils openssl \
  minisign \
  clang libclang-rt-14-dev
# The page-script tests run under Node; the machine image usually has it already.
if ! command -v node >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends nodejs
fi
