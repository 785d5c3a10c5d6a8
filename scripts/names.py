#!/usr/bin/env python3
"""The house style for C++ names, checked and applied with clang-tidy.

    names.py check [-j N]    fails on any name off the style (.clang-tidy)
    names.py rename [-j N]   renames them, on a tree without local changes

Both read every file the compilers see, through the compile database that
scripts/compile-db writes. `rename` lets clang-tidy's
readability-identifier-naming rename each declaration and every reference
to it, then carries the renames into the comments of the C++ files and
into the Markdown documents, and formats the files it changed. Run again,
it finds nothing to do. scripts/check-names and scripts/rename-identifiers
call it.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIDY = "clang-tidy-14"
APPLY = "clang-apply-replacements-14"
# Generated; its names are the generator's.
UNTOUCHED = {"src/base/unicode_print_table.cc"}

# New names that already name something else in a file where the old one is
# renamed, judged harmless: (old, new, why). Empty while nothing needs it.
ALLOWED_COLLISIONS = []

# Splits C++ source into pieces of kind comment, string (literals of text or
# characters, raw ones included), number, ident or other. Numbers come before
# the rest so that a digit separator (1'000) is not read as a quote.
_TOKEN = re.compile(
    r"""//[^\n]*|/\*.*?\*/"""
    r"""|(?:u8|u|U|L)?R"([^()\\\s]*)\(.*?\)\1\""""
    r"""|(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*\""""
    r"""|(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'"""
    r"""|\.?[0-9](?:'?[0-9A-Za-z_.]|[eEpP][+-])*"""
    r"""|[A-Za-z_][A-Za-z0-9_]*"""
    r"""|.""", re.S)


def pieces(src):
    out = []
    for m in _TOKEN.finditer(src):
        t = m.group(0)
        if t.startswith("//") or t.startswith("/*"):
            kind = "comment"
        elif t.endswith('"') or (t.endswith("'") and len(t) > 1):
            kind = "string"
        elif t[0].isdigit() or (t[0] == "." and len(t) > 1):
            kind = "number"
        elif t[0].isalpha() or t[0] == "_":
            kind = "ident"
        else:
            kind = "other"
        out.append((kind, t))
    assert "".join(t for _, t in out) == src
    return out


def git(*args):
    return subprocess.check_output(["git", "-C", ROOT] + list(args)).decode()


def cxx_files():
    return [f for f in git("ls-files", "*.cc", "*.h").split() if f not in UNTOUCHED]


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def write(path, text):
    with open(os.path.join(ROOT, path), "w", encoding="utf-8") as f:
        f.write(text)


def compile_db(work):
    subprocess.check_call(["bash", os.path.join(ROOT, "scripts/compile-db"), work])
    with open(os.path.join(work, "compile_commands.json")) as f:
        files = [e["file"] for e in json.load(f)]
    return sorted(f for f in files if os.path.relpath(f, ROOT) not in UNTOUCHED)


def run_tidy(work, files, jobs, extra):
    """Runs clang-tidy on each file; returns {file: (status, output)}."""
    header_filter = "^" + re.escape(ROOT) + "/(src|fuzz|bench|tests)/"

    def one(i_file):
        i, f = i_file
        cmd = [TIDY, "--quiet", "-p", work, "--header-filter=" + header_filter,
               "--checks=-*,readability-identifier-naming"]
        cmd += [a.replace("{i}", str(i)) for a in extra] + [f]
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return f, p.returncode, p.stdout.decode("utf-8", "replace")

    results = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for f, rc, out in pool.map(one, enumerate(files)):
            results[f] = (rc, out)
    return results


def check(args):
    work = tempfile.mkdtemp(prefix="check-names.")
    try:
        files = compile_db(work)
        results = run_tidy(work, files, args.jobs, ["--warnings-as-errors=*"])
    finally:
        shutil.rmtree(work)
    warnings, failed = set(), []
    for f, (rc, out) in results.items():
        found = re.findall(r"^(\S+:\d+:\d+: (?:warning|error): .*\[readability-identifier-naming.*\])$",
                           out, re.M)
        warnings.update(found)
        if rc != 0 and not found:
            failed.append((f, out))
    for w in sorted(warnings):
        print(w.replace(ROOT + "/", ""))
    for f, out in failed:
        print(out.rstrip())
        print("clang-tidy failed on " + os.path.relpath(f, ROOT))
    if warnings:
        print("check-names: %d names off the house style "
              "(bash scripts/rename-identifiers renames them)" % len(warnings))
    return 1 if warnings or failed else 0


def load_fixes(fixdir):
    import yaml
    diags = []
    for name in sorted(os.listdir(fixdir)):
        with open(os.path.join(fixdir, name)) as f:
            content = yaml.safe_load(f)
        if content:
            diags += content.get("Diagnostics", [])
    return diags


def rename(args):
    if git("status", "--porcelain", "--untracked-files=no").strip():
        sys.exit("rename: the tree has local changes; commit or stash them first")

    work = tempfile.mkdtemp(prefix="rename-identifiers.")
    try:
        files = compile_db(work)
        fixdir = os.path.join(work, "fixes")
        os.mkdir(fixdir)
        results = run_tidy(work, files, args.jobs,
                           ["--export-fixes=" + os.path.join(fixdir, "{i}.yaml")])
        broken = [f for f, (rc, _) in results.items() if rc != 0]
        if broken:
            for f in broken:
                print(results[f][1])
            sys.exit("rename: clang-tidy failed on " + " ".join(broken))

        # What is renamed to what, where.
        kinds, where, unfixable = {}, collections.defaultdict(set), set()
        renames = collections.defaultdict(set)
        for d in load_fixes(fixdir):
            msg = d["DiagnosticMessage"]
            m = re.match(r"invalid case style for (.*) '(.*)'$", msg["Message"])
            if not m:
                continue
            kind, old = m.groups()
            reps = msg.get("Replacements") or []
            if not reps:
                unfixable.add("%s:%s %s" % (os.path.relpath(msg["FilePath"], ROOT), msg["FileOffset"], old))
            for r in reps:
                kinds[old] = kind
                renames[old].add(r["ReplacementText"])
                where[old].add(os.path.relpath(r["FilePath"], ROOT))
        if unfixable:
            sys.exit("rename: clang-tidy cannot rename these (a macro uses them?):\n  " +
                     "\n  ".join(sorted(unfixable)))
        double = {o: n for o, n in renames.items() if len(n) > 1}
        if double:
            sys.exit("rename: one name, several new names: %s" % double)
        renames = {o: n.pop() for o, n in renames.items()}

        # A new name that already names something else where the old one is
        # used could silently change what a reference means.
        allowed = {(o, n) for o, n, _ in ALLOWED_COLLISIONS}
        idents_of = {}
        everywhere = collections.defaultdict(set)
        for path in cxx_files():
            ids = {t for k, t in pieces(read(path)) if k == "ident"}
            idents_of[path] = ids
            for t in ids:
                everywhere[t].add(path)
        clashes = []
        for old, new in sorted(renames.items()):
            if (old, new) in allowed:
                continue
            here = [p for p in sorted(where[old]) if new in idents_of.get(p, ())]
            if here:
                clashes.append("%s -> %s: also a name in %s" % (old, new, " ".join(here)))
            elif (re.search(r"function|method|class|struct|union|enum$|type|concept", kinds[old])
                  and everywhere.get(new)):
                clashes.append("%s -> %s: also a name in %s" % (old, new, " ".join(sorted(everywhere[new]))))
        if clashes:
            sys.exit("rename: new names that are taken (rename by hand, or judge harmless in "
                     "ALLOWED_COLLISIONS of scripts/names.py):\n  " + "\n  ".join(clashes))

        if renames:
            subprocess.check_call([APPLY, fixdir])
    finally:
        shutil.rmtree(work)

    # Comments and documents speak of names that are recognisably names: a
    # plain word (field, Body) is left alone.
    spoken = {o: n for o, n in renames.items() if re.search(r"[a-z0-9][A-Z]|_", o)}
    if spoken:
        pattern = re.compile(r"\b(" + "|".join(map(re.escape, sorted(spoken, key=len, reverse=True))) + r")\b")
        def carry(text):
            return pattern.sub(lambda m: spoken[m.group(1)], text)
        for path in cxx_files():
            src = read(path)
            out = "".join(carry(t) if k == "comment" else t for k, t in pieces(src))
            if out != src:
                write(path, out)
        # The table from the design's names to the code's is left as written.
        for path in git("ls-files", "*.md").split():
            src = read(path)
            keep = re.split(r"(<!-- design names -->.*?<!-- end of design names -->)", src, flags=re.S)
            out = "".join(p if p.startswith("<!-- design names -->") else carry(p) for p in keep)
            if out != src:
                write(path, out)

    touched = [f for f in git("diff", "--name-only", "--", "*.cc", "*.h").split() if f not in UNTOUCHED]
    if touched:
        subprocess.check_call(["clang-format", "-i"] + touched, cwd=ROOT)
    for old, new in sorted(renames.items(), key=lambda x: (kinds[x[0]], x[0])):
        print("%-20s %-28s -> %s" % (kinds[old], old, new))
    print("rename: %d names renamed, %d files changed" %
          (len(renames), len(git("diff", "--name-only").split())))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("command", choices=["check", "rename"])
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count())
    args = parser.parse_args()
    return check(args) if args.command == "check" else rename(args)


if __name__ == "__main__":
    sys.exit(main())
