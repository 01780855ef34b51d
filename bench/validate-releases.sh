#!/usr/bin/env bash
# validate-releases.sh [VERSION...]
#
# Before a collector release is named as known to work: builds it from its
# own modules (scripts/build-collector.sh, amd64) with the components of
# tests/collector/manifest.yaml but the test gateway's file exporter (which
# the module proxy does not serve past 0.162.0), or takes the tests' own
# manifest of that release when there is one, and runs `otelcol-contrib
# validate` on the configuration the installer writes for that release
# (build/bench/validate-release, from bench/validate_release.cpp: with and
# without a token, with the environment file's variables alone). Default
# releases: 0.113.0 0.122.0 0.123.0 0.135.0 0.160.0 0.166.0 (0.140.0, 0.146.0
# and 0.155.0 cannot be built: the proxy lacks a module each needs). Each
# build is kept in the collector cache, so a second run only validates; a
# first build takes one to two minutes on 15 cores, several on 2.
#
# Prints, per release, its build's line and a line per variant; at the end
# "accepted: ..." and "refused or not built: ...". Exit status 0 when every
# release was built and accepted the configuration in every variant.
# Needs the build tree (cmake --build build --target validate-release).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=$top/build/bench/validate-release
[ -x "$tool" ] || { echo "validate-releases: no $tool: cmake --build build --target validate-release" >&2; exit 2; }
[ $# -gt 0 ] || set -- 0.113.0 0.122.0 0.123.0 0.135.0 0.160.0 0.166.0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

accepted=()
failed=()
for version in "$@"; do
  manifest=""
  for candidate in "$top"/tests/collector/manifest*.yaml; do
    if grep -qxF "  version: $version" "$candidate"; then manifest=$candidate; fi
  done
  if [ -z "$manifest" ]; then
    manifest=$work/manifest-$version.yaml
    sed -e "s/^  version: 0\.113\.0$/  version: $version/" -e "s/ v0\.113\.0$/ v$version/" \
      -e '/fileexporter/d' "$top/tests/collector/manifest.yaml" >"$manifest"
  fi
  echo "== $version ($(basename "$manifest"))"
  if ! collector=$(bash "$top/scripts/build-collector.sh" --manifest "$manifest" --arch amd64 2>"$work/build.log"); then
    tail -n 20 "$work/build.log"
    failed+=("$version")
    continue
  fi
  grep -E 'built|kept' "$work/build.log" || echo "build-collector: found in the cache"
  if "$tool" "$collector" "$version"; then accepted+=("$version"); else failed+=("$version"); fi
done
echo "accepted: ${accepted[*]:-none}"
echo "refused or not built: ${failed[*]:-none}"
[ ${#failed[@]} -eq 0 ]
