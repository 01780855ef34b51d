#!/usr/bin/env bash
# build-collector.sh [--arch amd64|arm64]... [--print-dir]
#
# Builds the OpenTelemetry Collector contrib 0.113.0 that the tests run, from
# the collector's own published Go modules, with the collector's builder
# (go.opentelemetry.io/collector/cmd/builder v0.113.0) and the components
# that tests/collector/manifest.yaml names: a static Linux executable
# (CGO_ENABLED=0, built -trimpath and stripped, as the builder does) for
# each architecture asked for, amd64 and arm64 by default. --arch, given
# once or twice, builds only those.
#
# Each result is kept, and a machine builds it once:
#   ${TALVORN_COLLECTOR_CACHE:-/var/cache/talvorn-collector}/KEY/ARCH/otelcol-contrib
# KEY is the first 16 hex digits of the SHA-256 of the manifest's bytes
# followed by a line "builder v0.113.0": a change to either builds anew.
# KEY/manifest.yaml is the manifest it was built from, KEY/LICENSE the
# collector's licence (as its release archive carries it), KEY/ARCH/build-info
# says with what, how long it took and how large it is. A kept executable
# is used as it is, without a build; a new one is moved into place whole,
# so a path that exists is complete. Runs that would build wait for one
# another (flock on the cache folder's .lock).
#
# Standard output: the executable's path, one line per architecture, in the
# order asked for, and nothing else; with --print-dir, the one line KEY's
# folder instead. Standard error: the phases and their times; on a failure,
# the builder's log. Everything on standard error comes before standard
# output's lines, so they are also the last lines of the two together.
# Exit status: 0 when every executable asked for is there, 1 when a build
# failed, 2 for a malformed command line.
#
# Needs Go 1.22 or later (scripts/find-go.sh finds it: on PATH, in
# /usr/local/go/bin or Debian's /usr/lib/go-1.N/bin) and the module proxy
# the machine's Go is set up with; it sets no GOPROXY of its own. What
# it keeps outside the cache folder is Go's own, where the machine's Go
# keeps it (root's defaults: /root/go/pkg/mod and /root/.cache/go-build):
# the modules in the module cache (go env GOMODCACHE, 1.7 GB) and the
# compiled packages in the build cache (go env GOCACHE, 3.3 GB for both
# architectures); either may be emptied at any time, and a later build
# (of a changed manifest) is the quicker for them. The cache folder holds
# the builder (builder-v0.113.0/, 12 MB) and the executables (111 MB for
# amd64, 104 MB for arm64); beside them in KEY/release-*, the release
# site's archives that tests/e2e/fixtures/make-release.sh packs once per
# build (65 MB for both architectures). The builder's generated sources
# and go.mod go to a temporary folder, removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builder_version=v0.113.0
collector_version=0.113.0
manifest=$top/tests/collector/manifest.yaml
cache=${TALVORN_COLLECTOR_CACHE:-/var/cache/talvorn-collector}

usage() {
  echo "usage: build-collector.sh [--arch amd64|arm64]... [--print-dir]" >&2
  exit 2
}

arches=()
print_dir=0
while [ $# -gt 0 ]; do
  case $1 in
    --arch)
      [ $# -ge 2 ] || usage
      case $2 in
        amd64 | arm64) ;;
        *) echo "build-collector: unknown architecture: $2 (amd64 or arm64)" >&2; exit 2 ;;
      esac
      [[ " ${arches[*]} " == *" $2 "* ]] || arches+=("$2")
      shift 2
      ;;
    --arch=*) set -- --arch "${1#--arch=}" "${@:2}" ;;
    --print-dir) print_dir=1; shift ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) usage ;;
  esac
done
[ ${#arches[@]} -gt 0 ] || arches=(amd64 arm64)

say() { echo "build-collector: $*" >&2; }

key=$( { cat "$manifest"; echo "builder $builder_version"; } | sha256sum | cut -c1-16)
dest=$cache/$key

results() {
  if [ "$print_dir" -eq 1 ]; then
    echo "$dest"
  else
    for arch in "${arches[@]}"; do echo "$dest/$arch/otelcol-contrib"; done
  fi
}

# All there already: no lock, no Go needed.
missing=0
for arch in "${arches[@]}"; do
  [ -x "$dest/$arch/otelcol-contrib" ] || missing=1
done
[ -s "$dest/LICENSE" ] || missing=1
if [ "$missing" -eq 0 ]; then
  results
  exit 0
fi

go=$(bash "$top/scripts/find-go.sh") || exit 1
PATH=$(dirname "$go"):$PATH
export PATH

now() { date +%s%N; }
# since START: the seconds from START (a now) to now, to a tenth.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", (b - a) / 1e9 }'; }

mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
  say "another build holds $cache/.lock; waiting"
  flock 9
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvorn-collector.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/builder.log

# phase TEXT COMMAND...: runs COMMAND with its output in the log, then says
# TEXT and the time it took; on a failure shows the log and exits 1.
phase() {
  local text=$1 start
  shift
  say "$text..."
  start=$(now)
  if ! "$@" >>"$log" 2>&1; then
    say "$text failed after $(since "$start") s; the log:"
    cat "$log" >&2
    exit 1
  fi
  say "$text: done in $(since "$start") s"
}

builder=$cache/builder-$builder_version/builder
if [ ! -x "$builder" ]; then
  install_builder() {
    GOBIN=$work/bin CGO_ENABLED=0 go install "go.opentelemetry.io/collector/cmd/builder@$builder_version" &&
      mkdir -p "$(dirname "$builder")" && mv "$work/bin/builder" "$builder"
  }
  phase "installing the builder $builder_version with $("$go" env GOVERSION)" install_builder
fi

total=$(now)
# The generated sources and the module downloads serve every architecture,
# and hold the collector's licence.
sources=0
generate_sources() {
  [ "$sources" -eq 0 ] || return 0
  cp "$manifest" "$work/manifest.yaml"
  generate() { (cd "$work" && "$builder" --config manifest.yaml --skip-compilation); }
  phase "generating the sources and fetching the modules ($(grep -c 'gomod:' "$manifest") components)" generate
  sources=1
}
if [ ! -s "$dest/LICENSE" ]; then
  generate_sources
  module=$(cd "$work/src" && go list -m -f '{{.Dir}}' go.opentelemetry.io/collector/otelcol)
  mkdir -p "$dest"
  install -m 0644 "$module/LICENSE" "$dest/LICENSE.partial"
  mv "$dest/LICENSE.partial" "$dest/LICENSE"
fi
built=()
for arch in "${arches[@]}"; do
  target=$dest/$arch/otelcol-contrib
  if [ -x "$target" ]; then
    say "$arch: kept from an earlier build"
    continue
  fi
  generate_sources
  compile() {
    (cd "$work" && CGO_ENABLED=0 GOOS=linux GOARCH=$arch "$builder" --config manifest.yaml \
      --skip-generate --skip-get-modules)
  }
  start=$(now)
  phase "$arch: compiling" compile
  seconds=$(since "$start")
  binary=$work/src/otelcol-contrib

  # The ELF header's machine field: 62 is x86-64, 183 AArch64.
  machine=$(od -An -t u2 -j 18 -N 2 "$binary" | tr -d ' ')
  case $arch in amd64) want=62 ;; arm64) want=183 ;; esac
  if [ "$machine" != "$want" ]; then
    say "$arch: the builder gave an executable for ELF machine $machine"
    exit 1
  fi
  host_arch=$(uname -m)
  if { [ "$arch" = amd64 ] && [ "$host_arch" = x86_64 ]; } ||
     { [ "$arch" = arm64 ] && [ "$host_arch" = aarch64 ]; }; then
    version=$("$binary" --version)
    if [ "$version" != "otelcol-contrib version $collector_version" ]; then
      say "$arch: --version printed: $version"
      exit 1
    fi
  fi

  mkdir -p "$dest/$arch"
  cp "$manifest" "$dest/manifest.yaml"
  size=$(stat -c %s "$binary")
  {
    echo "builder $builder_version"
    echo "go $("$go" env GOVERSION) GOOS=linux GOARCH=$arch CGO_ENABLED=0"
    echo "compiled in $seconds s on $(nproc) cores"
    echo "size $size bytes"
  } >"$dest/$arch/build-info"
  mv "$binary" "$target.partial"
  mv "$target.partial" "$target"
  built+=("$arch")
  say "$arch: $target ($((size / 1000000)) MB)"
done
[ ${#built[@]} -eq 0 ] || say "built ${built[*]} in $(since "$total") s"

results
