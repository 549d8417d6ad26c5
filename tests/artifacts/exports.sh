#!/usr/bin/env bash
# qellib.so exports exactly the names of the checked-in export lists, each of
# them defined, and every interposer as a function.
set -euo pipefail
build=$1 src=$2
lib=$build/lib/qellib.so
want=$(grep -hv '^\s*#' "$src"/exports/qellib/*.syms | sed '/^\s*$/d' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
missing=$(comm -23 <(echo "$want") <(echo "$have"))
extra=$(comm -13 <(echo "$want") <(echo "$have"))
rc=0
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing"; rc=1; fi
if [ -n "$extra" ]; then echo "exported but not listed:"; echo "$extra"; rc=1; fi
hooks=$(grep -hv '^\s*#' "$src"/exports/qellib/hooks.syms | sed '/^\s*$/d')
for h in $hooks; do
  t=$(nm -D --defined-only "$lib" | awk -v n="$h" '$3 == n {print $2}')
  if [ "$t" != "T" ]; then echo "interposer $h is not a function (type '$t')"; rc=1; fi
done
[ $rc -eq 0 ] && echo "exports match: $(echo "$want" | wc -l) names"
exit $rc
