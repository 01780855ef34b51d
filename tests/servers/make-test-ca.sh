#!/usr/bin/env bash
# make-test-ca.sh [-n BASENAME] OUTDIR NAME...
#
# Makes a throwaway certificate authority and a server certificate signed by
# it, for test servers only. Everything is written into OUTDIR (created if
# missing):
#   ca.crt, ca.key              the authority; an existing pair in OUTDIR is
#                               reused, so several server certificates can
#                               share one authority
#   BASENAME.crt, BASENAME.key  the server certificate (default BASENAME:
#                               "server") whose subject alternative names are
#                               the NAMEs: host names become DNS names,
#                               IPv4/IPv6 addresses become IP addresses
# Keys are P-256 EC keys (fast to make); certificates are valid for 30 days.
# To trust the authority on a scratch host:
#   cp OUTDIR/ca.crt /usr/local/share/ca-certificates/NAME.crt
#   update-ca-certificates
set -euo pipefail

base=server
if [ "${1:-}" = "-n" ]; then
  base=${2:?make-test-ca.sh: -n needs a name}
  shift 2
fi
if [ "$#" -lt 2 ]; then
  echo "usage: make-test-ca.sh [-n BASENAME] OUTDIR NAME..." >&2
  exit 2
fi
out=$1
shift
mkdir -p "$out"

if [ ! -s "$out/ca.crt" ] || [ ! -s "$out/ca.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$out/ca.key" -out "$out/ca.crt" -days 30 \
    -subj "/CN=Talvorn Test CA $(date +%s%N)" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
fi

san=""
for name in "$@"; do
  if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then
    san+="${san:+,}IP:$name"
  else
    san+="${san:+,}DNS:$name"
  fi
done

ext=$(mktemp)
trap 'rm -f "$ext" "$out/$base.csr"' EXIT
cat > "$ext" <<CONF
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
CONF

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$out/$base.key" -out "$out/$base.csr" -subj "/CN=$1" 2>/dev/null
openssl x509 -req -in "$out/$base.csr" -CA "$out/ca.crt" -CAkey "$out/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days 30 -extfile "$ext" \
  -out "$out/$base.crt" 2>/dev/null
chmod 0600 "$out/ca.key" "$out/$base.key"
