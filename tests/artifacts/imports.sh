#!/usr/bin/env bash
# Every name the shared libraries leave for the loader to bind comes from the
# C library, the dynamic linker or cJSON (in a sanitizer build also its
# runtimes; libcap, Zydis and LMDB are opened at run time, never bound by
# the loader), none is a weak reference, and no relocation is left to the
# loader for a name the library defines itself. A weak reference, one to a name that nothing but
# the host program could define, or one to the library's own function or
# variable (which a same-named definition in a host built with -rdynamic
# would take) would let the host run code inside the library.
set -euo pipefail
build=$1
python3 - "$build" <<'PY'
import os, re, subprocess, sys

build = sys.argv[1]

def run(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout

cache = {}
with open(os.path.join(build, "CMakeCache.txt")) as f:
    for line in f:
        m = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
        if m:
            cache[m.group(1)] = m.group(2)

libs = [p for p in (os.path.join(build, "lib", n) for n in ("qellib.so", "lambdahooks.so"))
        if os.path.exists(p)]
if not libs:
    print("no shared library built"); sys.exit(1)

# The allowed providers: the linked dependency CMake found, plus the C
# library and the dynamic linker the built library is loaded with.
providers = [cache[k] for k in ("CJSON_LIBRARY",) if cache.get(k)]
sanitized = cache.get("QEL_SANITIZE") == "ON" or cache.get("QEL_TSAN") == "ON"
for line in run("ldd", libs[0]).splitlines():
    m = re.match(r"^\s*(\S+)\s+=>\s+(\S+)", line)
    if m and (re.match(r"^(libc|libdl|libpthread)\.so", m.group(1)) or
              (sanitized and re.match(r"^lib(asan|ubsan|tsan|stdc\+\+|m|gcc_s)\.so", m.group(1)))):
        providers.append(m.group(2))
    m = re.match(r"^\s*(/\S*ld-linux\S*)\s", line)
    if m:
        providers.append(m.group(1))
if not any("libc.so" in p for p in providers) or not any("ld-linux" in p for p in providers):
    print("could not find the C library and the dynamic linker:", providers); sys.exit(1)

defined = set()  # (name, version or "")
for p in providers:
    for line in run("nm", "-D", "--defined-only", os.path.realpath(p)).splitlines():
        f = line.split()
        if len(f) < 3:
            continue
        name, _, ver = f[2].replace("@@", "@").partition("@")
        defined.add((name, ver))
        defined.add((name, ""))

def base(sym):
    return sym.replace("@@", "@").partition("@")[0]

rc = 0
for lib in libs:
    own = {base(line.split()[2]) for line in run("nm", "-D", "--defined-only", lib).splitlines()
           if len(line.split()) >= 3}
    # Relocation lines that name a symbol: offset, info, type, value, name.
    self_bound = sorted({f"{base(f[4])} ({f[2]})"
                         for f in (line.split() for line in run("readelf", "-rW", lib).splitlines())
                         if len(f) >= 5 and f[2].startswith("R_") and base(f[4]) in own})
    weak, unknown, count = [], [], 0
    for line in run("nm", "-D", "--undefined-only", lib).splitlines():
        f = line.split()
        if len(f) != 2:
            continue
        kind, sym = f
        count += 1
        if kind in ("w", "v"):
            weak.append(sym)
            continue
        name, _, ver = sym.partition("@")
        if (name, ver) not in defined:
            unknown.append(sym)
    name = os.path.basename(lib)
    if weak:
        print(f"{name}: weak undefined references:", *weak, sep="\n  "); rc = 1
    if unknown:
        print(f"{name}: references no allowed library defines:", *unknown, sep="\n  "); rc = 1
    if self_bound:
        print(f"{name}: relocations the loader could bind to a host definition:", *self_bound, sep="\n  ")
        rc = 1
    if not weak and not unknown and not self_bound:
        print(f"{name}: {count} imports, all from the allowed libraries")
sys.exit(rc)
PY
