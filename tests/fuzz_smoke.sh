#!/usr/bin/env bash
# Bounded fuzz run: when a fuzz build exists (build-fuzz/, made by
# scripts/fuzz), runs every fuzzer for FUZZ_SMOKE_SECONDS (default 20) on a
# temporary copy of its seed corpus. Without a fuzz build it reports a skip
# (exit 77), so the normal suite never needs clang.
# Usage: tests/fuzz_smoke.sh [SOURCE_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
seconds=${FUZZ_SMOKE_SECONDS:-20}
bin=$src/build-fuzz/bin

shopt -s nullglob
fuzzers=("$bin"/*_fuzzer)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz smoke: no fuzz build in $src/build-fuzz (run scripts/fuzz); skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rc=0
for f in "${fuzzers[@]}"; do
  t=$(basename "$f")
  name=${t%_fuzzer}
  mkdir -p "$tmp/$name" "$tmp/findings-$name"
  if [ -d "$src/fuzz/corpus/$name" ]; then cp "$src/fuzz/corpus/$name"/* "$tmp/$name"/ 2>/dev/null || true; fi
  if "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$tmp/findings-$name/" "$tmp/$name" >"$tmp/$t.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$tmp/$t.log")
    echo "fuzz smoke: $t ok, ${runs:-?} runs in ${seconds}s"
  else
    echo "fuzz smoke: $t FAILED" >&2
    tail -60 "$tmp/$t.log" >&2
    for a in "$tmp/findings-$name"/*; do
      [ -e "$a" ] || continue
      mkdir -p "$src/build-fuzz/findings/$t"
      cp "$a" "$src/build-fuzz/findings/$t/"
      echo "fuzz smoke: input kept as $src/build-fuzz/findings/$t/$(basename "$a")" >&2
    done
    rc=1
  fi
done
exit $rc
