#!/usr/bin/env bash
# Builds a release bundle, packs it, signs the package with minisign and writes
# the manifest for the release channel.
#
#   scripts/release.sh SECRET_KEY PACKAGE_BASE_URL [extra cmake -D options…]
#
# SECRET_KEY is the minisign secret key of the release (kept offline; minisign
# asks for its password). PACKAGE_BASE_URL is the HTTPS folder the package will
# be uploaded to. The deployment values (origins, manifest URLs, the update
# public key that matches SECRET_KEY) are passed as -D options, as for any build.
# Everything lands in dist/: the package, its .minisig and latest.json.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  sed -n '2,12p' "$0"
  exit 2
fi
KEY="$1"
BASE_URL="${2%/}"
shift 2

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTRELIN_TEST_HOOKS=OFF -DOSTRELIN_BUILD_TESTS=OFF "$@"
cmake --build build-release
rm -rf build-release/bundle
cmake --install build-release --prefix build-release/bundle --component bundle --strip

BUNDLE="Ostrelin - lumeravik.app"
VERSION="$(sed -n '/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "build-release/bundle/$BUNDLE/Contents/Info.plist")"
PLATFORM="linux-$(uname -m)"
PACKAGE="ostrelin-lumeravik-$VERSION-$PLATFORM.tar.gz"
mkdir -p dist
scripts/pack-bundle.sh "build-release/bundle/$BUNDLE" "dist/$PACKAGE"
# The trusted comment is signed too: it binds the package to its version, so an
# older package can never be offered as a newer one.
minisign -S -s "$KEY" -m "dist/$PACKAGE" -t "version:$VERSION file:$PACKAGE"

python3 - "$VERSION" "$PLATFORM" "$BASE_URL/$PACKAGE" "dist/$PACKAGE.minisig" > dist/latest.json <<'EOF'
import datetime, json, sys
version, platform, url, sig = sys.argv[1:5]
with open(sig) as f:
    signature = f.read()
print(json.dumps({"version": version,
                  "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                  "notes": "", "platforms": {platform: {"url": url, "signature": signature}}}, indent=2))
EOF
echo "dist/$PACKAGE, its signature and dist/latest.json are ready: upload the package to $BASE_URL/,"
echo "then latest.json to the channel's manifest URL."
