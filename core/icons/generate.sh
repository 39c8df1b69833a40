#!/usr/bin/env bash
# Regenerates the application icons and the page's icon from source.svg.
# The outputs are committed, so building never runs this; only a change of
# source.svg does. Needs rsvg-convert (librsvg2-bin), convert (imagemagick)
# and png2icns (icnsutils).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

for tool in rsvg-convert convert png2icns; do
  command -v "$tool" >/dev/null || { echo "generate.sh: $tool is missing" >&2; exit 1; }
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Each size is rendered from the vector source rather than scaled down from a
# large bitmap, so the small ones stay sharp.
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" source.svg -o "$tmp/$size.png"
done

cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png

convert "$tmp"/{16,24,32,48,64,128,256}.png icon.ico
png2icns icon.icns "$tmp"/{16,32,48,128,256,512}.png >/dev/null

# The core's default window icon: 32 x 32 straight (not premultiplied) RGBA,
# row by row from the top, 4096 bytes with no header.
convert 32x32.png -depth 8 rgba:icon-32.rgba
test "$(stat -c %s icon-32.rgba)" -eq 4096

cp source.svg ../../ui/public/quorvel.svg
