#!/usr/bin/env bash
# lambdahooks.so needs nothing but the C library and its dynamic-linking
# functions, carries no C++ runtime, and runs no constructor but its own.
set -euo pipefail
build=$1
lib=$build/lib/lambdahooks.so
rc=0
needed=$(readelf -d "$lib" | awk '/NEEDED/ {gsub(/[\[\]]/, "", $5); print $5}')
other=$(echo "$needed" | grep -Ev '^(libc\.so\.6|libdl\.so\.2)$' || true)
if [ -n "$other" ]; then echo "needs more than the C and dynamic-linking libraries:"; echo "$other"; rc=1; fi
bad=$(nm -D --undefined-only "$lib" | awk '{print $2}' | grep -E '^(_Znw|_Zna|_Zdl|_Zda|__cxa_atexit|__cxa_guard|__cxa_throw|_ZSt|_Unwind)' || true)
if [ -n "$bad" ]; then echo "imports C++ runtime symbols:"; echo "$bad"; rc=1; fi
python3 - "$lib" <<'PY' || rc=1
import subprocess, sys, re
lib = sys.argv[1]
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
allowed = {"frame_dummy", "lambda_hooks_init"}
print("init_array:", names)
if len(names) != size // 8 or not set(names) <= allowed or "lambda_hooks_init" not in names:
    print("unexpected constructors:", [n for n in names if n not in allowed]); sys.exit(1)
PY
exit $rc
