#!/usr/bin/env bash
# Draws the installer's icon, a waveform on a blue rounded square in the page's colours:
#   draw-icon.sh <logo.icns>                   as an .icns file with every size macOS picks from
#   draw-icon.sh --images <folder> <size>...   as <size>.png files, for a Linux window's icon
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bars=""
x=140
for height in 220 420 600 340 520 280 160; do
  bars+=" roundrectangle $x,$((512 - height / 2)) $((x + 72)),$((512 + height / 2)) 36,36"
  x=$((x + 112))
done
# The gradient gets an alpha channel first, or the corners outside the square stay opaque black.
convert -size 1024x1024 gradient:'#4FB0FF-#0767D8' -alpha set \
  \( -size 1024x1024 xc:none -fill white -draw "roundrectangle 64,64 959,959 190,190" \) \
  -compose DstIn -composite -compose Over \
  -fill white -draw "$bars" "$work/1024.png"

if [[ $1 == --images ]]; then
  folder=$2
  shift 2
  mkdir -p "$folder"
  for size in "$@"; do
    convert "$work/1024.png" -resize "${size}x${size}" "PNG32:$folder/$size.png"
  done
  exit 0
fi
for size in 512 256 128 32 16; do
  convert "$work/1024.png" -resize "${size}x${size}" "PNG32:$work/$size.png"
done
png2icns "$1" "$work"/{512,256,128,32,16}.png >/dev/null
