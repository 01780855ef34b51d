#!/usr/bin/env bash
# No credential of the host's own programs reaches the gateway: long-running
# programs started with a secret in each form an administrator meets
# (--db-password VALUE, --password=VALUE, password=VALUE, a Java property,
# --api-key, --access_token=, --client-secret, curl's -H "Authorization:
# Bearer VALUE", a URL's password) and with a word added by
# TALVORN_SECRET_WORDS, one holding only look-alikes, and sudo runs of some
# of them. The gateway's file holds none of the values, and every
# program's command line arrives with *** where its value stood (the
# look-alikes' as it was); sudo's records of the runs arrive the same way.
# A rerun with the same words changes nothing.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host=secret-scrubbing
ou=8c1d2e3f-4a5b-4c6d-9e7f-0a1b2c3d4e5f
words="vault-pass"
scenario_host "$host"
scenario_install_package "$host" sudo
scenario_servers "$host"

# Every value holds V4lue, so one search finds any that arrived. A program
# is a line of arguments, separated by "|" where one holds a space.
programs=(
  "--db-password V4lue-01 --port 3306"
  "--password=V4lue-02 --verbose"
  "password=V4lue-03 queue=jobs"
  "-Dspring.datasource.password=V4lue-04 -jar app.jar"
  "--api-key V4lue-05 --region eu"
  "--access_token=V4lue-06"
  "--client-secret V4lue-07 --tenant t1"
  "-sS|-H|Authorization: Bearer V4lue-08|https://api.example.test/v1"
  "clone|https://deploy:V4lue-09@git.example.test/repo.git"
  "--vault-pass V4lue-10 --otp 123456"
  "--password-file /run/secrets/db --tokenizer bpe --secretary alice DB_PASSWORD_FILE=/etc/db --vault-pass-file /etc/v"
)
sudo_runs=(
  "/bin/true --db-password V4lue-21 app"
  "/bin/true https://deploy:V4lue-22@host.example.test/x"
  "/bin/true --vault-pass V4lue-23"
)
# A program that only waits, with the arguments it was given.
host_sh "$host" 'printf "#!/bin/bash\nwhile :; do sleep 3600; done\n" >/usr/local/bin/holder &&
  chmod 0755 /usr/local/bin/holder'
n=0
for program in "${programs[@]}"; do
  n=$((n + 1))
  if [[ $program == *"|"* ]]; then
    IFS='|' read -r -a arguments <<<"$program"
  else
    read -r -a arguments <<<"$program"
  fi
  host_exec "$host" systemd-run --quiet --unit "holder-$n" /usr/local/bin/holder "${arguments[@]}"
done

scenario_install "$host" "TALVORN_SECRET_WORDS=$words" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "install with TALVORN_SECRET_WORDS"
grep -qxF "  Secret words added: $words" "$(scenario_file "$host" install.out)" ||
  fail "the summary does not name the added words"
host_exec "$host" grep -qxF "  # Added by TALVORN_SECRET_WORDS: $words." /etc/otel-collector/config.yaml ||
  fail "config.yaml does not name the added words"
host_wait "$host" 30 "curl -fsS -o /dev/null http://localhost:13133/" || fail "the collector is not healthy"
for run in "${sudo_runs[@]}"; do
  # shellcheck disable=SC2086 # the run is words
  host_exec "$host" sudo $run || fail "sudo $run failed"
done
# What the host holds: the values, in the clear. Looked for outside the
# host, so that no command line of the host names a value.
host_exec "$host" journalctl -o json | grep -F V4lue-21 >/dev/null || fail "sudo's record is not in the host's journal"
host_sh "$host" 'cat /proc/[0-9]*/cmdline 2>/dev/null' | tr '\0' ' ' | grep -F V4lue-01 >/dev/null ||
  fail "no program holds its value"

# Each program's command line at the gateway, its value replaced.
for program in "${programs[@]}"; do
  line="/bin/bash /usr/local/bin/holder ${program//|/ }"
  scenario_wait_otlp "$host" 150 metric process.threads \
    --resource "process.command_line=${line//V4lue-[0-9][0-9]/***}" --resource job=otel-hostmetrics
done
# sudo's record of each run.
for run in "${sudo_runs[@]}"; do
  scenario_wait_otlp "$host" 150 logs --resource job=otel-journalctl-logs \
    --body "USER=root ; COMMAND=${run//V4lue-[0-9][0-9]/***}"
done
for file in received.jsonl gateway.jsonl; do
  if grep -qF V4lue "$(scenario_file "$host" "$file")"; then
    grep -oE '.{0,120}V4lue-[0-9]+' "$(scenario_file "$host" "$file")" | sort -u | head -n 5 >&2
    fail "a value reached the gateway ($file)"
  fi
done

# The same words again: the same configuration, nothing restarted.
before=$(host_exec "$host" sha256sum /etc/otel-collector/config.yaml)
scenario_install "$host" "TALVORN_SECRET_WORDS=$words" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "rerun with the same words"
assert_eq "$before" "$(host_exec "$host" sha256sum /etc/otel-collector/config.yaml)" "config.yaml after the rerun"
assert_eq "" "$(grep '^Restarted' "$(scenario_file "$host" install.out)" || true)" "restarts of the rerun"
echo "secret scrubbing: ${#programs[@]} programs and ${#sudo_runs[@]} sudo runs, no value at the gateway"
