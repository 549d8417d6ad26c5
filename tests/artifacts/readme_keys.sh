#!/usr/bin/env bash
# The README's policy key table is what qelpolicy keys --markdown prints:
# both come from the one table of keys the lint uses.
set -euo pipefail
build=$1 src=$2
start='<!-- the table below is `qelpolicy keys --markdown` -->'
stop='<!-- end of the keys table -->'
readme=$(awk -v a="$start" -v b="$stop" '$0 == b {p = 0} p {print} $0 == a {p = 1}' "$src/README.md")
tool=$("$build/bin/qelpolicy" keys --markdown)
if [ -z "$readme" ]; then echo "README.md has no key table between the markers"; exit 1; fi
if [ "$readme" != "$tool" ]; then
  echo "README.md's key table differs from qelpolicy keys --markdown (regenerate it):"
  diff <(echo "$readme") <(echo "$tool") || true
  exit 1
fi
echo "README key table matches: $(echo "$tool" | wc -l) lines"
