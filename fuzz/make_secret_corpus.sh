#!/usr/bin/env bash
# Writes the seeds of the encrypted value fuzzer (fuzz/corpus/secret_value/)
# with qelsecret: values encrypted under keystream lengths the fuzzer can
# pick (all 2000, all 1), and texts that must not decrypt.
# Usage: fuzz/make_secret_corpus.sh [QELSECRET]   (default: build/bin/qelsecret)
# The settings file must be root-owned, so run it as root.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/bin/qelsecret}
out=fuzz/corpus/secret_value
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

settings() {  # settings() LENGTH: a settings file with every length LENGTH
  local list
  list=$(printf "$1,%.0s" $(seq 50))
  printf 'default_key=fuzz-default-key\nkeystream_lengths=%s\n' "${list%,}" >"$tmp/settings"
  chmod 0644 "$tmp/settings"
}

seed() {  # seed() NAME KEY LENGTHS_BYTE TEXT
  local name=$1 key=$2 pick=$3 text=$4
  { printf "\\x$(printf %02x ${#key})"; printf '%s' "$key"; printf "\\x$pick"; printf '%s' "$text"; } \
    >"$out/$name.bin"
}

encrypted() {  # encrypted() KEY VALUE: the Base64 text after the prefix
  "$tool" --settings "$tmp/settings" --image "$1" encrypt "$2" | sed 's/^tavik-enc://'
}

settings 2000
seed long_stream_value "acme/web:1" ff "$(encrypted acme/web:1 's3cr3t value')"
seed long_stream_empty "acme/web:1" ff "$(encrypted acme/web:1 '')"
seed long_stream_other_key "acme/web:2" ff "$(encrypted acme/web:1 's3cr3t value')"
seed long_stream_big "k" ff "$(encrypted k "$(head -c 3000 /dev/zero | tr '\0' 'x')")"
settings 1
seed one_byte_stream "registry.example/shop/web:2.1" fe "$(encrypted registry.example/shop/web:2.1 'v')"
seed spread_lengths "acme/web:1" 07 "QUJDRA=="
seed bad_length "acme/web:1" ff "QUJDR"
seed empty_key "" ff "QUJD"
seed padding_only "x" ff "===="
echo "wrote $(ls "$out" | wc -l) seeds to $out"
