#!/usr/bin/env bash
# The QEL_API marks of the sources and the export lists name the same
# functions and variables: a marked name missing from the lists is made
# default-visible for nothing (the version script hides it), and a listed
# name without the mark is exported only by accident of the build.
set -euo pipefail
src=$2
python3 - "$src" <<'PY'
import os, re, sys

src = sys.argv[1]

def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)

# The name a QEL_API declaration or definition introduces: the variable of
# a function pointer, else the last identifier before its parameter list,
# array bounds, initialiser or end.
ATTR = re.compile(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)")
POINTER = re.compile(r"\bQEL_API\b[^;{}()=\[]*\(\s*\*\s*([A-Za-z_]\w*)\s*\)")
MARK = re.compile(r"\bQEL_API\b([^;{}()=\[]*?)\b([A-Za-z_]\w*)\s*(?=[(\[=;])")
DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)\(([^)]*)\)(.*)$", re.M)

def declared_names(text):
    out = [m.group(1) for m in POINTER.finditer(text)]
    for m in MARK.finditer(text):
        if not POINTER.match(text, m.start()):
            out.append(m.group(2))
    return out

def sources(dirs):
    for d in dirs:
        root = os.path.join(src, d)
        walk = [(os.path.dirname(root), [], [os.path.basename(root)])] if os.path.isfile(root) else os.walk(root)
        for base, subdirs, files in walk:
            subdirs[:] = [s for s in subdirs if not s.startswith("build")]
            for f in files:
                if f.endswith((".cc", ".h")) and not f.endswith("_test.cc"):
                    path = os.path.join(base, f)
                    with open(path, encoding="utf-8", errors="replace") as fh:
                        text = strip_comments(fh.read()).replace("\\\n", " ")
                    yield os.path.relpath(path, src), ATTR.sub(" ", text)

def args_of(text):
    return [a.strip() for a in text.split(",")]

def marked(dirs):
    files = list(sources(dirs))
    # Macros that define a marked name from one of their parameters, and
    # tables of rows (X-macros): NAME(X) whose body holds X(...) rows or
    # other tables applied to X.
    makers, tables = {}, {}
    for _, text in files:
        for m in DEFINE.finditer(text):
            name, params, body = m.group(1), args_of(m.group(2)), m.group(3)
            for n in declared_names(body):
                if n in params:
                    makers[name] = params.index(n)
            if len(params) == 1 and params[0] != "...":
                x = params[0]
                rows = [args_of(r) for r in re.findall(r"\b%s\s*\(([^()]*)\)" % re.escape(x), body)]
                subs = re.findall(r"\b(\w+)\s*\(\s*%s\s*\)" % re.escape(x), body)
                tables[name] = (rows, subs)
    def rows_of(table, seen=()):
        rows, subs = tables.get(table, ([], []))
        out = list(rows)
        for t in subs:
            if t not in seen:
                out += rows_of(t, seen + (table,))
        return out
    names = {}
    for path, text in files:
        plain = DEFINE.sub(" ", text)
        for n in declared_names(plain):
            names.setdefault(n, path)
        for maker, index in makers.items():
            for m in re.finditer(r"^[ \t]*%s\s*\(([^()]*)\)" % re.escape(maker), plain, re.M):
                a = args_of(m.group(1))
                if index < len(a):
                    names.setdefault(a[index], path)
            for t in re.findall(r"\b(\w+)\s*\(\s*%s\s*\)" % re.escape(maker), plain):
                for a in rows_of(t):
                    if index < len(a):
                        names.setdefault(a[index], path)
    return names

def listed(folder):
    names = set()
    for f in sorted(os.listdir(os.path.join(src, "exports", folder))):
        if f.endswith(".syms"):
            with open(os.path.join(src, "exports", folder, f)) as fh:
                for line in fh:
                    line = line.strip()
                    if line and not line.startswith("#"):
                        names.add(line)
    return names

lib_dirs = [d for d in sorted(os.listdir(src))
            if os.path.isdir(os.path.join(src, d)) and d not in
            ("include", "lambdahooks", "tests", "tools", "bench", "fuzz", "examples", "exports",
             "scripts", "cmake") and not d.startswith((".", "build"))]
checks = [("qellib", lib_dirs + ["include/qellib"]), ("lambdahooks", ["lambdahooks", "include/lambdahooks", "util/version.cc"])]
rc = 0
for folder, dirs in checks:
    mark = marked(dirs)
    want = listed(folder)
    unlisted = sorted(n for n in mark if n not in want)
    unmarked = sorted(want - set(mark))
    if unlisted:
        print(f"{folder}: marked QEL_API but not in exports/{folder}:",
              *(f"{n} ({mark[n]})" for n in unlisted), sep="\n  ")
        rc = 1
    if unmarked:
        print(f"{folder}: listed in exports/{folder} but never marked QEL_API:", *unmarked, sep="\n  ")
        rc = 1
    if not unlisted and not unmarked:
        print(f"{folder}: {len(want)} exported names, each marked and listed")
sys.exit(rc)
PY
