#!/usr/bin/env bash
# lambdahooks.so exports exactly the names of its checked-in export list.
set -euo pipefail
build=$1 src=$2
lib=$build/lib/lambdahooks.so
want=$(grep -hv '^\s*#' "$src"/exports/lambdahooks/*.syms | sed '/^\s*$/d' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
missing=$(comm -23 <(echo "$want") <(echo "$have"))
extra=$(comm -13 <(echo "$want") <(echo "$have"))
rc=0
if [ -n "$missing" ]; then echo "listed but not exported:"; echo "$missing"; rc=1; fi
if [ -n "$extra" ]; then echo "exported but not listed:"; echo "$extra"; rc=1; fi
[ $rc -eq 0 ] && echo "exports match: $(echo "$want" | wc -l) names"
exit $rc
