#!/bin/bash
# with-tools.sh NETCAT AWK COMMAND [ARGS...]
#
# Runs COMMAND with the given netcat and awk as the `nc` and `awk` found
# first on PATH, the way a host has one of them installed as those names:
# NETCAT is openbsd (netcat-openbsd), traditional (netcat-traditional) or
# ncat (nmap's ncat); AWK is mawk or gawk. Meant for the light sandbox, whose
# /usr/local is a throwaway overlay: the links go to /usr/local/bin, after
# /usr/local/sbin where tests put their stand-in programs.
set -euo pipefail
netcat=$1 awk=$2
shift 2
[ "${TVN_IN_LIGHT_SANDBOX:-}" = 1 ] || { echo "with-tools.sh: run me in the light sandbox" >&2; exit 1; }
case $netcat in
  openbsd) nc=/bin/nc.openbsd ;;
  traditional) nc=/bin/nc.traditional ;;
  ncat) nc=/usr/bin/ncat ;;
  *) echo "with-tools.sh: unknown netcat $netcat" >&2; exit 1 ;;
esac
case $awk in
  mawk | gawk) awk=/usr/bin/$awk ;;
  *) echo "with-tools.sh: unknown awk $awk" >&2; exit 1 ;;
esac
for tool in "$nc" "$awk"; do
  [ -x "$tool" ] || { echo "with-tools.sh: $tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
mkdir -p /usr/local/bin
ln -sfn "$nc" /usr/local/bin/nc
ln -sfn "$awk" /usr/local/bin/awk
if [ "$(command -v nc)" != /usr/local/bin/nc ] || [ "$(command -v awk)" != /usr/local/bin/awk ]; then
  echo "with-tools.sh: /usr/local/bin is not ahead of the system's nc and awk on PATH" >&2
  exit 1
fi
exec "$@"
