#!/usr/bin/env bash
# Installs the pinned npm `onvif` package (package-lock.json beside this script) into DEST, for
# the peer checks. Skips the install when DEST already holds this very lock, so repeated runs
# need no network; a first run without the npm registry fails.
#   tools/onvifpeer/install.sh DEST
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
dest="${1:?usage: install.sh DEST}"
mkdir -p "$dest"
if [ -d "$dest/node_modules/onvif" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "install.sh: npm missing (scripts/install-deps installs it)"; exit 1; }
cp "$src/package.json" "$src/package-lock.json" "$dest/"
rm -rf "$dest/node_modules"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
