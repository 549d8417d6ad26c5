#!/usr/bin/env bash
# The code every start runs is linked into qellib.so's .text.start, in front
# of the rest of the text, as cmake/qellib_start_functions.txt lists it: the
# constructor, _fini (what DT_FINI names), the exit's release and the file
# interposers a small program calls. A build linked without the layout
# (QEL_START_LAYOUT=OFF) is skipped.
set -euo pipefail
build=$1
lib=$build/lib/qellib.so
if [ ! -f "$build/qellib_start.ld" ] || ! grep -q '^QEL_START_LAYOUT:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "linked without the start-up layout"; exit 77
fi
python3 - "$lib" <<'PY'
import re, subprocess, sys
lib = sys.argv[1]
sec = subprocess.run(["readelf", "-SW", lib], capture_output=True, text=True, check=True).stdout
spans = {}
for m in re.finditer(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", sec):
    spans[m[1]] = (int(m[2], 16), int(m[2], 16) + int(m[3], 16))
if ".text.start" not in spans or ".text" not in spans:
    print("no .text.start and .text:", sorted(spans)); sys.exit(1)
start, end = spans[".text.start"]
rc = 0
if not end <= spans[".text"][0]:
    print(".text.start is not in front of .text"); rc = 1
syms = {}
for line in subprocess.run(["nm", lib], capture_output=True, text=True, check=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and f[1] in "tTwW":
        syms[f[2]] = int(f[0], 16)
dyn = subprocess.run(["readelf", "-dW", lib], capture_output=True, text=True, check=True).stdout
m = re.search(r"\(FINI\)\s+0x([0-9a-f]+)", dyn)
where = {"DT_FINI": int(m[1], 16) if m else None}
for name in ["qellib_init", "qellib_term", "_fini", "open", "close"]:
    where[name] = syms.get(name)
for name, at in where.items():
    if at is None:
        print(f"{name}: not found"); rc = 1
    elif not start <= at < end:
        print(f"{name} at {at:#x} is outside .text.start [{start:#x}, {end:#x})"); rc = 1
    else:
        print(f"{name} at {at:#x}: in .text.start")
sys.exit(rc)
PY
