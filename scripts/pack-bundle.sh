#!/usr/bin/env bash
# Packs a bundle into the gzip-compressed tar that the update installs:
#
#   scripts/pack-bundle.sh BUNDLE OUT.tar.gz
#
# Whatever the packing machine's umask and users, every entry is owned by 0:0
# and has the installed modes: folders and programs 0755, other files 0644, no
# set-id or sticky bit. (The update sets these modes itself as well; the
# package carries them for every other way it is unpacked.)
set -euo pipefail
if [ $# -ne 2 ]; then
  sed -n '2,8p' "$0"
  exit 2
fi
BUNDLE="${1%/}"
tar -C "$(dirname "$BUNDLE")" --owner=0 --group=0 --numeric-owner --mode='u=rwX,go=rX,a-st' \
  -czf "$2" "$(basename "$BUNDLE")"
