#!/usr/bin/env bash
# cmake --install lays out a prefix that works as the build tree does: the
# libraries in lib/, the tools in bin/ (qelrun finds the library and the
# agent from there), and a manual page for each tool people run.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
rc=0
for f in lib/qellib.so lib/lambdahooks.so bin/qelrun bin/qelagent bin/qelpolicy include/qellib/core.h; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; rc=1; }
done
for t in qelrun qelagent qelpolicy qelsecret; do
  page=$prefix/share/man/man1/$t.1
  if [ ! -s "$page" ]; then echo "no manual page for $t"; rc=1; continue; fi
  # The page says what --help says, line for line: its text block, with the
  # page's escapes of backslashes and of leading dots taken back.
  if ! diff <("$prefix/bin/$t" --help) \
            <(sed -n '/^\.nf$/,/^\.fi$/p' "$page" | sed '1d;$d' | sed 's/^\\&//; s/\\e/\\/g'); then
    echo "$t.1 does not hold its --help text"; rc=1
  fi
  "$prefix/bin/$t" --version | grep -q "^$t " || { echo "installed $t --version"; rc=1; }
done
# The installed runner runs a command under the installed library.
out=$("$prefix/bin/qelrun" --quiet -- /bin/sh -c 'echo "$LD_PRELOAD"')
case "$out" in
  "$prefix/lib/qellib.so"|*":$prefix/lib/qellib.so") ;;
  *) echo "installed qelrun preloaded '$out'"; rc=1 ;;
esac
[ $rc -eq 0 ] && echo "install layout ok"
exit $rc
