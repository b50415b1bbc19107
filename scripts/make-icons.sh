#!/usr/bin/env bash
# Renders icons/icon.svg into the committed raster, .ico and .icns icons. Run by hand after
# changing the drawing; the build uses the committed files.
set -euo pipefail
cd "$(dirname "$0")/../icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 24 32 48 64 128 256 512; do rsvg-convert -w $s -h $s icon.svg -o "$tmp/$s.png"; done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
convert "$tmp"/{16,24,32,48,64,256}.png -define png:format=png32 icon.ico
png2icns icon.icns "$tmp"/{16,32,48,128,256,512}.png >/dev/null
