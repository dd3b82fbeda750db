#!/usr/bin/env bash
# Renders res/benchmate.svg into the hicolor sizes committed beside this script
# (rsvg-convert, Debian's librsvg2-bin). Run it after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$size"
  rsvg-convert -w "$size" -h "$size" ../benchmate.svg -o "$size/benchmate.png"
done
