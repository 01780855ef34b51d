#!/usr/bin/env bash
# contrib-manifest.sh RELEASE_MANIFEST [DROPPED]: the builder's manifest of
# the whole contrib distribution of one release, as hosts download it,
# with the components the module proxy serves.
#
# RELEASE_MANIFEST is a copy of the release's own manifest,
# distributions/otelcol-contrib/manifest.yaml of the collector's release
# repository at the release's tag (vX.Y.Z). The script asks the machine's
# Go (scripts/find-go.sh; its proxy, without a "direct" fallback) for every component module at
# its version, in one `go mod download`, and prints on standard output the
# same manifest with the components it could not have left out: a comment
# naming the release, the count kept and each one left out, then `dist`
# (output_path ./src, as scripts/build-collector.sh builds), the component
# lists and the release's replaces (less those naming a folder of the
# release repository). DROPPED, a file of module paths one a line, leaves
# out more: those the proxy serves whose build still needs a module it
# does not (a dependency at a version it lacks). Standard error: what was
# asked and the count. DROPPED may be an earlier result: its list of
# those left out for that reason is read back.
#
# The proxy lacks many modules that only the tests of a component's
# dependencies import; the builder's `go mod tidy` refuses those unless
# told to go on, so build the result with GOFLAGS=-e (tidy and go list
# take -e; the compiler needs none of those modules, and a module the
# executable does need is still missing at the compile, which then fails):
#
#   bash bench/contrib-manifest.sh release-manifest.yaml >bench/collector-contrib-0.113.0.yaml
#   GOFLAGS=-e TALVORN_COLLECTOR_CACHE=/var/cache/talvorn-collector-full \
#     bash scripts/build-collector.sh --arch amd64 --manifest bench/collector-contrib-0.113.0.yaml
#
# The footprint bench runs what that builds (FOOTPRINT_COLLECTOR).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: contrib-manifest.sh RELEASE_MANIFEST [DROPPED]" >&2
  exit 2
fi
release=$1
dropped=${2:-/dev/null}
here=$(cd "$(dirname "$0")" && pwd)
go=$(bash "$here/../scripts/find-go.sh") || exit 1
proxy=$("$go" env GOPROXY)
proxy=${proxy%,direct}
proxy=${proxy%|direct}

work=$(mktemp -d "${TMPDIR:-/tmp}/contrib-manifest.XXXXXX")
trap 'rm -rf "$work"' EXIT
mapfile -t modules < <(sed -n 's/^ *- gomod: *\([^ ]*\) \([^ ]*\).*/\1@\2/p' "$release")
echo "contrib-manifest: asking $proxy for ${#modules[@]} components" >&2
(cd "$work" && GOFLAGS=-mod=mod GOPROXY=$proxy "$go" mod download -json "${modules[@]}" >"$work/download.json" 2>/dev/null) || true

python3 - "$release" "$work/download.json" "$dropped" <<'PY'
import json, re, sys

release, download, dropped_file = sys.argv[1:]
text = open(download).read()
decoder, at, missing = json.JSONDecoder(), 0, {}
while True:
    while at < len(text) and text[at].isspace():
        at += 1
    if at >= len(text):
        break
    record, at = decoder.raw_decode(text, at)
    if record.get("Error"):
        missing[record["Path"]] = "not served"
needs = "needs a module that is not served"
for line in open(dropped_file):
    # A module path a line, or an earlier result's own list of those left out.
    found = re.match(r"(?:#   )?(\S+\.\S+/\S+)(?: \((.*)\))?$", line.rstrip("\n"))
    if found and found.group(2) in (None, needs):
        missing[found.group(1)] = needs

lines = open(release).read().splitlines()
version = next(re.search(r"version: *(\S+)", l).group(1) for l in lines if re.match(r"\s+version:", l))


def module(line):
    found = re.search(r"gomod: *(\S+)", line)
    return found.group(1) if found else None


# Each component is a "  - " line with the more deeply indented lines after
# it (an import: beside its gomod:); it stays or goes whole.
entries, section = [], None
for line in lines:
    if line.startswith("#"):
        continue  # the release repository's notes to its maintainers
    if re.match(r"\S", line):
        section = line.rstrip(":")
    if re.match(r"  - ", line) or not entries or not re.match(r"    \S", line):
        entries.append([section, [line]])
    else:
        entries[-1][1].append(line)
components = [m for _, block in entries for m in map(module, block) if m]
kept = [m for m in components if m not in missing]
left = [m for m in components if m in missing]
out = [
    f"# The OpenTelemetry Collector contrib distribution {version} as its release builds it:",
    "# distributions/otelcol-contrib/manifest.yaml of the collector's release repository",
    f"# at tag v{version}, with the {len(kept)} of its {len(components)} components that the Go module",
    "# proxy serves and builds (bench/contrib-manifest.sh made this file from a copy of it).",
    "# Left out:",
]
out += [f"#   {path} ({missing[path]})" for path in left]
for section, block in entries:
    if any(module(line) in missing for line in block):
        continue
    for line in block:
        if section == "dist":
            if re.match(r"\s+module:", line):
                continue
            line = re.sub(r"output_path: .*", "output_path: ./src", line)
        if section == "replaces" and "=> ../" in line:
            continue  # a source folder of the release repository's own
        out.append(line)
print("\n".join(out))
print(f"contrib-manifest: {version}: kept {len(kept)}, left out {len(left)}", file=sys.stderr)
PY
