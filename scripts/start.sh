#!/usr/bin/env bash
# Installs what is missing, builds the shell and starts it. Without a display it
# starts under Xvfb and says where its log is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A local trial, in its own folder: the repository's development deployment
# values are allowed here, and never in a release (scripts/release.sh).
cmake -S . -B build-trial -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRELIN_BUILD_TESTS=OFF \
  -DOSTRELIN_ALLOW_DEVELOPMENT_VALUES=ON
cmake --build build-trial -j"$(nproc)" --target ostrelin-lumeravik
BIN=build-trial/src/shell/ostrelin-lumeravik
export OSTRELIN_DEBUG="${OSTRELIN_DEBUG:-1}"
LOG="${TMPDIR:-/tmp}/ostrelin-debug.log"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the shell; its debug log is $LOG"
  exec "$BIN"
fi
echo "No display: starting the shell under Xvfb; its debug log is $LOG"
exec xvfb-run -a -s "-screen 0 1280x800x24" "$BIN"
