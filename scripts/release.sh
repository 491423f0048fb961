#!/usr/bin/env bash
# Builds a release for schools: configures a fresh build of the bundle with the
# deployment's values, packs it, signs the package with minisign and writes the
# manifest for the release channel.
#
#   scripts/release.sh SECRET_KEY PACKAGE_BASE_URL -C VALUES.cmake [more cmake -D options…]
#
# SECRET_KEY is the minisign secret key of the release (kept offline; minisign
# asks for its password). PACKAGE_BASE_URL is the https folder the package will be
# uploaded to. VALUES.cmake is a filled-in copy of config/release-values.template.cmake
# (every deployment value: origins, hosts, salt, keys, update channels).
# The build needs the Debian packages that scripts/deps.sh installs (run it once).
# Everything lands in dist/: the package, its .minisig and latest.json.
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '2,13p' "$0"
  exit 2
fi
# Paths as given, before the script moves to the repository.
KEY="$(realpath -- "$1")"
BASE_URL="${2%/}"
shift 2
ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    -C) ARGS+=(-C "$(realpath -- "$2")"); shift 2 ;;
    -C*) ARGS+=(-C "$(realpath -- "${1#-C}")"); shift ;;
    *) ARGS+=("$1"); shift ;;
  esac
done
cd "$(dirname "$0")/.."

for tool in cmake ninja minisign tar gzip python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "release: $tool is missing; scripts/deps.sh installs what a release needs" >&2
    exit 1
  fi
done
if [ ! -r "$KEY" ]; then
  echo "release: cannot read the secret key $KEY" >&2
  exit 2
fi
case "$BASE_URL" in
  https://?*) ;;
  *) echo "release: the package folder must be an https URL, got '$BASE_URL'" >&2; exit 2 ;;
esac

# A release starts from nothing: no setting of an earlier configure of this
# folder (a trial's permission for the development values, test hooks) carries
# over. OSTRELIN_RELEASE refuses that permission and the hooks wherever they come from.
rm -rf build-release
cmake -S . -B build-release -G Ninja "${ARGS[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DOSTRELIN_RELEASE=ON -DOSTRELIN_BUILD_TESTS=OFF
# Only what the bundle holds: the shell and its converter (no tests or benchmarks for schools).
cmake --build build-release --target ostrelin-lumeravik ostrelin-docx2pdf docx2pdf_fonts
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
