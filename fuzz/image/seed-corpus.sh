#!/bin/sh
# Writes small seed pictures (one format byte, then the file) for fuzz-decode into a directory.
set -eu
dir=${1:?usage: seed-corpus.sh <dir>}
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
for seed in "0 jpg" "0 jpg:-colorspace CMYK" "0 jpg:-interlace JPEG" "1 png" "1 png:-type Palette" \
            "1 png:-depth 16" "1 png:-interlace PNG" "2 gif" "2 gif:-interlace GIF" "3 bmp" \
            "3 bmp:-type Palette -define bmp:format=bmp3" "4 webp" "4 webp:-define webp:lossless=true" \
            "5 tiff" "5 tiff:-compress lzw" "5 tiff:-colorspace CMYK -depth 8"; do
  byte=${seed%% *}
  rest=${seed#* }
  ext=${rest%%:*}
  opts=""
  case "$rest" in *:*) opts=${rest#*:} ;; esac
  # shellcheck disable=SC2086
  convert -size 12x9 plasma:fractal $opts "$tmp/seed.$ext"
  printf "\\$(printf '%03o' "$byte")" > "$dir/seed-$i"
  cat "$tmp/seed.$ext" >> "$dir/seed-$i"
  i=$((i + 1))
done
echo "$i seeds in $dir"
