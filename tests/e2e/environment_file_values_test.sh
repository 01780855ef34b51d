#!/usr/bin/env bash
# Awkward values through the real systemd of a booted host: whatever the
# organizational unit, cluster name and token hold, the collector's
# environment (what systemd read from the environment file) and the
# identity responder's answer both carry exactly the given value. Plain
# values give the environment file byte for byte as it has always been.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host="env-values"
scenario_host "$host"
scenario_servers "$host"

env_file=/etc/otel-collector/otel-collector.env

# The collector's environment, one variable a line (no value here holds a
# line feed), once its main process is the one started after the file.
collector_environment() {
  # shellcheck disable=SC2016 # expanded inside the host
  host_sh "$host" 'tr "\0" "\n" < /proc/$(systemctl show -P MainPID otel-collector)/environ'
}

# A label value as the exposition format writes it.
label() {
  local value=${1//\\/\\\\}
  printf '%s' "${value//\"/\\\"}"
}

# Plain values first: the file is what it has always been, byte for byte.
scenario_install "$host" --gateway "$GATEWAY" --ou plain-ou_1.2 --cluster-name prod-eu --token tok.en+/=
assert_eq 0 "$INSTALL_STATUS" "installer status, plain values"
id=$(host_exec "$host" cat /var/lib/tvn-collector-agent/entity_id)
assert_eq "$(printf '%s\n' "GATEWAY_OTLP_ENDPOINT=https://$GATEWAY" "HOSTNAME=$host" \
  "K8S_CLUSTER_NAME=prod-eu" "OU=plain-ou_1.2" "ENTITY_ID=$id" "GATEWAY_TOKEN=tok.en+/=" | od -c)" \
  "$(host_read "$host" "$env_file" | od -c)" "environment file with plain values"

# Each row goes into the organizational unit (which the responder serves),
# the cluster name and the token at once.
# shellcheck disable=SC1003,SC2016 # backslashes, "$" and "`" meant literally
values=(
  'ou\x "q" '          # backslash inside, double quotes, trailing blank
  'ends in \'          # backslash at the end
  '"quoted" start'     # leading double quote
  "'single' start"     # leading single quote
  $'\t lead and trail\t '
  'cost $HOME #1'      # bare dollar and hash
  ' $HOME `id` #2'     # the same once quoted
  'a"b=c'              # double quote and "=" inside
)
for value in "${values[@]}"; do
  scenario_install "$host" --gateway "$GATEWAY" --ou "$value" --cluster-name "$value" --token "tok $value"
  assert_eq 0 "$INSTALL_STATUS" "installer status for [$value]"
  # The run restarted both services on the changed file before it verified
  # the collector: its main process now has this row's environment.
  environment=$(collector_environment)
  for entry in "OU=$value" "K8S_CLUSTER_NAME=$value" "GATEWAY_TOKEN=tok $value"; do
    grep -qxF -- "$entry" <<<"$environment" ||
      fail "the collector's environment lacks [$entry]:"$'\n'"$(grep -E '^(OU|K8S_CLUSTER_NAME|GATEWAY_TOKEN)=' <<<"$environment")"
  done
  sample="hostname{ou=\"$(label "$value")\",name=\"$host\",entity_id=\"$id\",agent_type=\"systemd\"} 1"
  # shellcheck disable=SC2016 # expanded inside the host
  host_exec "$host" bash -c 'printf "%s\n" "$1" > /tmp/expected-sample' _ "$sample"
  host_wait "$host" 20 "curl -s http://localhost:9999/metrics | grep -qxFf /tmp/expected-sample" ||
    fail "the responder does not serve [$value]: $(host_exec "$host" curl -s http://localhost:9999/metrics | tail -n 1)"
done
