#!/bin/bash
# Every tracked script that a README or another script runs by its path (as
# the first word of a command, not through "bash FILE" or "source FILE") is
# committed executable, so that it runs when typed as written in a fresh
# clone. The mode checked is git's, not the working tree's.
set -u -o pipefail
source_dir=${TALVORN_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$source_dir" || exit 1

# The tree may belong to another user than the one running the test.
git -c safe.directory="$source_dir" ls-files -s >"${TMPDIR:-/tmp}/tvn-modes.$$" || {
  echo "FAIL git ls-files in $source_dir"
  exit 1
}
trap 'rm -f "${TMPDIR:-/tmp}/tvn-modes.$$"' EXIT

python3 - "${TMPDIR:-/tmp}/tvn-modes.$$" <<'PY'
import re, sys

modes = {}
for line in open(sys.argv[1]):
    meta, path = line.rstrip("\n").split("\t", 1)
    modes[path] = meta.split()[0]

def first_line(path):
    try:
        with open(path, "rb") as f:
            return f.readline()
    except OSError:
        return b""

scripts = [p for p in modes if first_line(p).startswith(b"#!")]
shell_sources = [p for p in scripts if re.search(rb"(ba)?sh", first_line(p))]
markdown = [p for p in modes if p.endswith(".md")]

# Where a command begins. In Markdown: an indented code line or a code span,
# optionally after sudo or VAR=VALUE settings. In a shell script: the line's
# start or a command separator, optionally followed by a variable or
# command substitution naming the tree's top ("$top/").
settings = r'(?:sudo\s+|[A-Z_]+=\S*\s+)*'
md_start = r'(?:^ {4,}|`)' + settings
sh_start = (r'(?:^\s*|[;&|(]\s*|\$\(\s*|\b(?:exec|then|do|else|time)\s+)' + settings +
            r'"?(?:\$\{?\w+\}?"?/)?')

found = {}  # script -> first place it is run by path
for source, start in [(p, md_start) for p in markdown] + [(p, sh_start) for p in shell_sources]:
    try:
        text = open(source, encoding="utf-8", errors="replace").read().splitlines()
    except OSError:
        continue
    for number, line in enumerate(text, 1):
        # A comment, or a line continued from the one before, begins no command.
        if source in shell_sources and (line.lstrip().startswith("#") or
                                        (number > 1 and text[number - 2].endswith("\\"))):
            continue
        # The first cell of a Markdown table row names a file (the layout
        # table), it runs nothing.
        if source in markdown and line.startswith("|"):
            line = line[line.find("|", 1) + 1:]
        for script in scripts:
            if script not in line:
                continue
            if re.search(start + r'(?:\./)?' + re.escape(script) + r'(?=$|[\s`"\'|;&)])', line):
                found.setdefault(script, f"{source}:{number}")

status = 0
for script, place in sorted(found.items()):
    if modes[script] == "100755":
        print(f"ok   {script} (run at {place})")
    else:
        print(f"FAIL {script} is run by its path at {place} but committed with mode {modes[script]}")
        status = 1
# Guards against a pattern that finds nothing passing for a clean tree.
for expected in ("scripts/demo.sh", "scripts/test.sh", "scripts/build-arm64.sh"):
    if expected not in found:
        print(f"FAIL {expected} was not found run by its path: the search is broken")
        status = 1
print(f"{len(found)} scripts run by their path")
sys.exit(status)
PY
