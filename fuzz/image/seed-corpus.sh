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
            "3 bmp:-type Palette -define bmp:format=bmp3" "3 bmp:-type Palette -compress RLE -define bmp:format=bmp3" \
            "3 bmp:-define bmp:subtype=RGB565" "3 bmp:-define bmp:format=bmp2" "4 webp" "4 webp:-define webp:lossless=true" \
            "5 tiff" "5 tiff:-compress lzw" "5 tiff:-colorspace CMYK -depth 8" \
            "5 tiff:-colorspace Gray -depth 4" "5 tiff:-type Palette" "5 tiff:-compress jpeg" \
            "5 tiff:-compress zip -define tiff:rows-per-strip=3" "5 tiff:-orient BottomRight" \
            "5 tiff:-define tiff:tile-geometry=16x16" "5 tiff:-depth 16 -alpha set"; do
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
# Hand-made BMPs that convert does not write: 4-bit run-length rows top-down, 8-bit run-length
# rows with a move and a run past the row's end, and uncompressed rows top-down.
for bytes in \
  '\003\102\115\124\000\000\000\000\000\000\000\106\000\000\000\050\000\000\000\005\000\000\000\375\377\377\377\001\000\004\000\002\000\000\000\016\000\000\000\023\013\000\000\023\013\000\000\004\000\000\000\000\000\000\000\000\000\310\000\000\310\000\000\310\000\000\000\372\372\372\000\002\022\000\003\023\000\000\000\000\002\001\001\004\063' \
  '\003\102\115\132\000\000\000\000\000\000\000\106\000\000\000\050\000\000\000\005\000\000\000\003\000\000\000\001\000\010\000\001\000\000\000\024\000\000\000\023\013\000\000\023\013\000\000\004\000\000\000\000\000\000\000\000\000\310\000\000\310\000\000\310\000\000\000\372\372\372\000\002\001\000\003\002\003\001\000\000\000\001\003\000\002\002\001\003\000\000\001' \
  '\003\102\115\126\000\000\000\000\000\000\000\106\000\000\000\050\000\000\000\002\000\000\000\376\377\377\377\001\000\030\000\000\000\000\000\020\000\000\000\023\013\000\000\023\013\000\000\004\000\000\000\000\000\000\000\000\000\310\000\000\310\000\000\310\000\000\000\372\372\372\000\310\000\000\000\310\000\000\000\000\000\310\372\372\372\000\000'; do
  printf "$bytes" > "$dir/seed-$i"
  i=$((i + 1))
done
echo "$i seeds in $dir"
