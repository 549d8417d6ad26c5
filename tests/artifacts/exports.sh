#!/usr/bin/env bash
# qellib.so and lambdahooks.so export exactly the names of their checked-in
# export lists, each of them defined, and every interposer of qellib.so as a
# function.
set -euo pipefail
build=$1 src=$2
rc=0

# check LIB: LIB's exports against exports/LIB/*.syms.
check() {
  local lib=$build/lib/$1.so
  local want have missing extra
  want=$(grep -hv '^\s*#' "$src"/exports/"$1"/*.syms | sed '/^\s*$/d' | sort -u)
  have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
  missing=$(comm -23 <(echo "$want") <(echo "$have"))
  extra=$(comm -13 <(echo "$want") <(echo "$have"))
  local bad=0
  if [ -n "$missing" ]; then echo "$1: listed but not exported:"; echo "$missing"; bad=1; fi
  if [ -n "$extra" ]; then echo "$1: exported but not listed:"; echo "$extra"; bad=1; fi
  [ $bad -eq 0 ] && echo "$1: exports match: $(echo "$want" | wc -l) names"
  [ $bad -eq 0 ] || rc=1
}

check qellib
check lambdahooks
hooks=$(grep -hv '^\s*#' "$src"/exports/qellib/hooks.syms | sed '/^\s*$/d')
defined=$(nm -D --defined-only "$build/lib/qellib.so")
for h in $hooks; do
  t=$(echo "$defined" | awk -v n="$h" '$3 == n {print $2}')
  if [ "$t" != "T" ]; then echo "interposer $h is not a function (type '$t')"; rc=1; fi
done
exit $rc
