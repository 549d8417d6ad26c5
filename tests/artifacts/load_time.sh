#!/usr/bin/env bash
# qellib.so and lambdahooks.so run no constructor but their own at load time
# and carry no C++ runtime: no libstdc++ or libgcc_s among their needed
# libraries, no imported operator new/delete, guard, exit-time destructor
# registration or unwinder. What they need is loaded into every process
# they run in: qellib.so needs the C library, the dynamic linker and cJSON
# (the libraries of its other features are opened when a feature first
# runs), lambdahooks.so nothing but the C library and its dynamic-linking
# functions.
set -euo pipefail
build=$1
rc=0

# check LIB CONSTRUCTOR [NEEDED-REGEX]: NEEDED-REGEX, when given, is the
# whole set of libraries LIB may need.
check() {
  local lib=$build/lib/$1 ctor=$2 only=${3:-}
  echo "== $1"
  local needed
  needed=$(readelf -d "$lib" | awk '/NEEDED/ {gsub(/[\[\]]/, "", $5); print $5}')
  if echo "$needed" | grep -Eq 'libstdc\+\+|libgcc_s'; then
    echo "needs the C++ runtime:"; echo "$needed"; rc=1
  fi
  if [ -n "$only" ]; then
    local other
    other=$(echo "$needed" | grep -Ev "$only" || true)
    if [ -n "$other" ]; then echo "needs more than it may:"; echo "$other"; rc=1; fi
  fi
  local bad
  bad=$(nm -D --undefined-only "$lib" | awk '{print $2}' |
        grep -E '^(_Znw|_Zna|_Zdl|_Zda|__cxa_atexit|__cxa_guard|__cxa_throw|_ZSt|_Unwind)' || true)
  if [ -n "$bad" ]; then echo "imports C++ runtime symbols:"; echo "$bad"; rc=1; fi
  # .init_array slots of a shared object are filled by relative relocations:
  # map each slot's target address back to a symbol.
  python3 - "$lib" "$ctor" <<'PY' || rc=1
import subprocess, sys, re
lib, ctor = sys.argv[1], sys.argv[2]
sec = subprocess.run(["readelf", "-SW", lib], capture_output=True, text=True, check=True).stdout
m = re.search(r"\.init_array\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sec)
if not m:
    print("no .init_array"); sys.exit(1)
start, size = int(m.group(1), 16), int(m.group(2), 16)
rel = subprocess.run(["readelf", "-rW", lib], capture_output=True, text=True, check=True).stdout
syms = {}
for line in subprocess.run(["nm", lib], capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and f[1] in "tTwW":
        syms.setdefault(int(f[0], 16), f[2])
# A slot is either a relative relocation (the addend is the address) or, for
# an exported function, a symbol relocation naming it.
names = []
for line in rel.splitlines():
    f = line.split()
    if len(f) < 4 or not re.fullmatch(r"[0-9a-f]+", f[0]) or not (start <= int(f[0], 16) < start + size):
        continue
    if "RELATIVE" in f[2]:
        t = int(f[3], 16)
        names.append(syms.get(t, hex(t)))
    else:
        names.append(f[4] if len(f) > 4 else "?")
allowed = {"frame_dummy", ctor}
print("init_array:", names)
if len(names) != size // 8 or not set(names) <= allowed or ctor not in names:
    print("unexpected constructors:", [n for n in names if n not in allowed]); sys.exit(1)
PY
}

check qellib.so qellib_init '^(libc\.so\.6|ld-linux-x86-64\.so\.2|libcjson\.so\.[0-9]+)$'
check lambdahooks.so lambda_hooks_init '^(libc\.so\.6|libdl\.so\.2)$'
exit $rc
