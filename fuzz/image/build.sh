#!/bin/sh
# Builds the decoder-front fuzz target with clang and libFuzzer, outside the normal build:
#   fuzz/image/build.sh [output-dir]     then   <output-dir>/fuzz-decode <corpus-dir> -max_total_time=60
# seed-corpus.sh writes a small seed corpus of pictures of every format.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/fuzz-image}
mkdir -p "$out"
clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -include "$here/expected_shim.hpp" \
  -I"$root/src" -I/usr/include/x86_64-linux-gnu \
  "$here/fuzz_decode.cpp" \
  "$root"/src/core/src/image/codec.cpp "$root"/src/core/src/image/rgb_image.cpp \
  "$root"/src/core/src/image/jpeg.cpp "$root"/src/core/src/image/png.cpp \
  "$root"/src/core/src/image/gif.cpp "$root"/src/core/src/image/bmp.cpp \
  "$root"/src/core/src/image/webp.cpp "$root"/src/core/src/image/tiff.cpp \
  "$root"/src/base/utf8.cpp "$root"/src/base/path_parts.cpp \
  -lturbojpeg -ljpeg -lpng -lgif -lwebp -lwebpdemux -ltiff \
  -o "$out/fuzz-decode"
echo "$out/fuzz-decode"
