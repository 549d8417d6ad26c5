#!/usr/bin/env bash
# Every exported name of qellib.so and lambdahooks.so that is not a C-library
# interposer has a comment directly above its declaration or its definition
# (a run of declarations may share the comment above the first). A name added
# without one fails here.
set -euo pipefail
src=$2
python3 - "$src" <<'PY'
import glob, os, re, sys

src = sys.argv[1]

def listed(lib):
    names = set()
    for f in glob.glob(os.path.join(src, "exports", lib, "*.syms")):
        for line in open(f):
            line = line.strip()
            if line and not line.startswith("#"):
                names.add(line)
    return names

hooks_file = os.path.join(src, "exports", "qellib", "hooks.syms")
hooks = {l.strip() for l in open(hooks_file) if l.strip() and not l.startswith("#")}
wanted = (listed("qellib") - hooks) | listed("lambdahooks")

skip = ("/build", "/tests/", "/tools/", "/bench/", "/fuzz/", "/examples/")
files = [f for pat in ("**/*.h", "**/*.cc", "**/*.c")
         for f in glob.glob(os.path.join(src, pat), recursive=True)
         if not any(s in f[len(src):] for s in skip) and not f.endswith("_test.cc")]

POINTER = re.compile(r"\(\s*\*\s*([A-Za-z_]\w*)\s*\)")
NAME = re.compile(r"([A-Za-z_]\w*)\s*(?=[(\[=;])")

def is_comment_end(line):
    s = line.strip()
    return s.startswith("//") or s.endswith("*/")

documented, seen = set(), set()
for f in files:
    lines = open(f, errors="replace").read().split("\n")
    for i, line in enumerate(lines):
        if "QEL_API" not in line or line.lstrip().startswith(("#", "//")):
            continue
        rest = line.split("QEL_API", 1)[1]
        m = POINTER.search(rest) or NAME.search(rest)
        if not m:
            continue
        name = m.group(1)
        seen.add(name)
        # Walk up over a run of one-line declarations, which may share the
        # comment above the first of them.
        j = i - 1
        while j >= 0 and lines[j].lstrip().startswith("QEL_API") and lines[j].rstrip().endswith(";"):
            j -= 1
        if j >= 0 and is_comment_end(lines[j]):
            documented.add(name)

missing = sorted(n for n in wanted if n in seen and n not in documented)
unseen = sorted(n for n in wanted if n not in seen)
rc = 0
if missing:
    print("exported without a doc comment:", *missing, sep="\n  "); rc = 1
if unseen:
    print("exported but no QEL_API declaration found:", *unseen, sep="\n  "); rc = 1
if rc == 0:
    print(f"{len(wanted)} exported names, each with a doc comment")
sys.exit(rc)
PY
