#!/usr/bin/env bash
# Writes the image profile seeds (fuzz/corpus/image_profile/*.dat) from their
# descriptions in fuzz/seeds/image_profile/ with qelpolicy profile-write.
# Usage: fuzz/make_corpus.sh [QELPOLICY]   (default: build/bin/qelpolicy)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/bin/qelpolicy}
out=fuzz/corpus/image_profile
mkdir -p "$out"
for desc in fuzz/seeds/image_profile/*.json; do
  name=$(basename "$desc" .json)
  "$tool" profile-write "$desc" "$out/$name.dat"
done
# Not a profile at all: the magic is wrong.
printf '@QEX\001\000\000\000' > "$out/hostile_wrong_magic.dat"
echo "wrote $(ls "$out" | wc -l) seeds to $out"
