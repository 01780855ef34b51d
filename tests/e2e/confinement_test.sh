#!/usr/bin/env bash
# The three services under their confinement drop-ins, on a booted host:
#   - the drop-ins are installed as shipped, and systemd rates the units
#     within their goals (responder 2.0 at most, logger 2.5, collector 5.0);
#   - nothing is lost by them: the collector reads every process's exe
#     and io, every file system on a disk (one below a home folder only
#     its owner may enter among them), the journal and the process log,
#     sends them to the gateway, and is refused none of it; the responder
#     answers on the loopback address, with its address list in force;
#     the process logger records another user's process and a
#     container's image (docker reached through its socket), and rotates
#     its file;
#   - an administrator's later drop-in wins and is left alone by a rerun,
#     which rewrites the installer's own drop-in and restarts only that
#     service; an identical rerun restarts nothing.
set -euo pipefail
# shellcheck source=lib/scenario.sh
source "$TALVORN_SOURCE_DIR/tests/e2e/lib/scenario.sh"

host=confined
ou=7c1e5a3b-2d4f-4e6a-8b9c-0d1e2f3a4b5c
container=4f2a9c1b7e3d5a6f8b0c2d4e6f8a0b1c3d5e7f9a1b2c3d4e5f6a7b8c9d0e1f2a
image=registry.test/shop:1.4
units="otel-custom-metrics otel-process-metrics otel-collector"

scenario_host "$host"
scenario_servers "$host"

# What the services must still reach: a file system mounted below a home
# folder that only its owner may enter, a process of another user, and a
# process in a docker container, with docker answering on its socket.
host_exec "$host" useradd --create-home --home-dir /home/alice alice
host_exec "$host" chmod 0700 /home/alice
host_exec "$host" mkdir /home/alice/data
# A file system on a disk (the collector reports no tmpfs or overlay): the
# machine's folder that nspawn binds into every host, bound once more.
host_exec "$host" mount --bind /run/host/incoming /home/alice/data
host_copy_in "$host" "$TALVORN_SOURCE_DIR/tests/e2e/fixtures/docker-standin.py" /usr/local/bin/docker 0755
host_exec "$host" systemd-run --quiet --unit=dockerd-standin \
  /usr/local/bin/docker daemon /var/run/docker.sock "$container=$image"
host_exec "$host" systemd-run --quiet --unit=alice-sleeps --uid=alice sleep 3600
# shellcheck disable=SC2016 # expanded inside the host
# A process in a container: in a control group of a docker/ID path, as
# docker's own are (moved there from outside: a process that moves itself
# out of its unit's group is refused, "I/O error").
host_exec "$host" systemd-run --quiet --unit=in-container -p Delegate=yes sleep 3600
container_cgroup=/sys/fs/cgroup/system.slice/in-container.service/docker/$container
host_sh "$host" "mkdir -p $container_cgroup &&
  systemctl show -P MainPID in-container >$container_cgroup/cgroup.procs"
host_wait "$host" 10 "test -S /var/run/docker.sock" || fail "the docker stand-in did not start"

scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
out=$(scenario_file "$host" install.out)
assert_eq 0 "$INSTALL_STATUS" "installer status"
assert_eq "$SUCCESS_LINE" "$(last_line "$out")" "last line of the installation"
for unit in $units; do
  assert_eq "$(cat "$TALVORN_SOURCE_DIR/tests/golden/$unit.service.d/confinement.conf")" \
    "$(host_read "$host" "/etc/systemd/system/$unit.service.d/confinement.conf")" "$unit's drop-in"
  assert_eq "644 755" "$(host_exec "$host" stat -c %a "/etc/systemd/system/$unit.service.d/confinement.conf" \
    "/etc/systemd/system/$unit.service.d" | paste -sd ' ')" "$unit's drop-in modes"
  assert_eq active "$(host_exec "$host" systemctl is-active "$unit")" "$unit active"
done

# Exposure, as this host's systemd rates each unit with its drop-in.
declare -A goal=([otel-custom-metrics]=2.0 [otel-process-metrics]=2.5 [otel-collector]=5.0)
for unit in $units; do
  level=$(host_exec "$host" systemd-analyze security --no-pager "$unit.service" |
    awk '/Overall exposure level/ { print $(NF-2) }')
  echo "systemd-analyze security: $unit.service $level (goal: ${goal[$unit]} at most)"
  awk -v level="$level" -v goal="${goal[$unit]}" 'BEGIN { exit !(level != "" && level <= goal) }' ||
    fail "$unit.service is rated $level, above ${goal[$unit]}"
done

# The collector: everything it reads of the host, the tmpfs in alice's
# closed home folder among the mount points.
assert_host_reads "$host" /home/alice/data
assert_contains "$(host_exec "$host" cat /proc/1/mountinfo)" " /home/alice/data " "alice's mount seen by PID 1"

# The responder: the identity metric on 127.0.0.1:9999.
host_wait "$host" 20 "curl -fsS --max-time 3 http://127.0.0.1:9999/ | grep -q '^hostname{ou=\"$ou\"'" ||
  fail "the responder does not answer on 127.0.0.1:9999"
echo "the responder answers on 127.0.0.1:9999"
# Its address list, as systemd holds it in force (systemd lists the blocks
# in no fixed order). systemd's firewall is a BPF program on the service's
# control group; the sandbox hosts take it without a word, but their
# kernel does not apply it to their loopback: a connection from another
# address of the host (192.0.2.10 on lo) is answered all the same. What it
# got is shown, not asserted.
for list in "IPAddressAllow 127.0.0.0/8 ::1/128" "IPAddressDeny 0.0.0.0/0 ::/0"; do
  assert_eq "${list#* }" "$(host_exec "$host" systemctl show -P "${list%% *}" otel-custom-metrics |
    tr ' ' '\n' | LC_ALL=C sort | paste -sd ' ')" "the responder's ${list%% *}"
done
host_exec "$host" ip address add 192.0.2.10/32 dev lo
host_wait "$host" 20 "ss -ltnH 'sport = :9999' | grep -q ." || fail "the responder does not listen"
status=0
answer=$(host_exec "$host" curl -sS --max-time 3 --interface 192.0.2.10 http://127.0.0.1:9999/ 2>&1) ||
  status=$?
echo "from 192.0.2.10 to the responder: curl status $status, $(grep -c '^hostname{' <<<"$answer") sample(s)"

# The process logger: alice's process, and the container's image asked of
# docker through its socket.
log=/var/log/otel-collector/process-metrics.log
host_wait "$host" 60 "grep -q '\"user\":\"alice\",.*\"process_name\":\"sleep\"' $log" ||
  fail "no record of alice's process in $log"
host_wait "$host" 60 "grep -q '\"container\":\"$image\"' $log" ||
  fail "no record with the container's image $image in $log"
pid=$(host_exec "$host" cat "$container_cgroup/cgroup.procs")
assert_contains "$(host_exec "$host" grep "\"pid\":$pid," $log | tail -n 1)" \
  "\"process_name\":\"sleep\",\"container\":\"$image\"" "the record of the process in the container"
# Past 50 MiB the file goes after the next pass (a restart makes one at once).
host_exec "$host" truncate -s 52428801 $log
host_exec "$host" systemctl restart otel-process-metrics
host_wait "$host" 30 "[ ! -e $log.old ] && { [ ! -e $log ] || [ \$(stat -c %s $log) -lt 52428800 ]; }" ||
  fail "the process log was not rotated: $(host_exec "$host" ls -l /var/log/otel-collector)"
echo "the process log was removed past 50 MiB"

# An administrator's drop-in that sorts later (override.conf, as
# "systemctl edit" names it) wins over the installer's.
local_conf=/etc/systemd/system/otel-process-metrics.service.d/override.conf
host_sh "$host" "printf '[Service]\nProtectHome=no\n' >$local_conf && systemctl daemon-reload &&
  systemctl restart otel-process-metrics"
assert_eq no "$(host_exec "$host" systemctl show -P ProtectHome otel-process-metrics)" \
  "ProtectHome with the administrator's drop-in"
assert_eq read-only "$(host_exec "$host" systemctl show -P ProtectHome otel-collector)" \
  "ProtectHome of a unit without one"

# A rerun: the installer's own drop-in, edited, is written again and its
# service restarted; the administrator's drop-in stays, and still wins.
host_sh "$host" "echo 'ProtectSystem=no' >>/etc/systemd/system/otel-collector.service.d/confinement.conf"
pids_before=$(main_pids "$host")
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "rerun status"
assert_contains "$(cat "$out")" "Restarted otel-collector (changed: confinement.conf)" "the rerun's restart"
assert_eq "" "$(grep -E '^Restarted otel-(custom|process)' "$out" || true)" "helpers restarted by the rerun"
assert_eq "$(cat "$TALVORN_SOURCE_DIR/tests/golden/otel-collector.service.d/confinement.conf")" \
  "$(host_read "$host" /etc/systemd/system/otel-collector.service.d/confinement.conf)" \
  "the collector's drop-in after the rerun"
assert_eq strict "$(host_exec "$host" systemctl show -P ProtectSystem otel-collector)" \
  "ProtectSystem of the restarted collector"
assert_eq "$(grep -v '^otel-collector ' <<<"$pids_before")" "$(main_pids "$host" | grep -v '^otel-collector ')" \
  "the helpers' main processes after the rerun"
assert_eq "$(printf '[Service]\nProtectHome=no')" "$(host_read "$host" "$local_conf")" \
  "the administrator's drop-in after the rerun"
assert_eq no "$(host_exec "$host" systemctl show -P ProtectHome otel-process-metrics)" \
  "ProtectHome with the administrator's drop-in after the rerun"
assert_host_reads "$host" --fresh /home/alice/data

# An identical rerun restarts nothing and leaves every file as it was.
before=$(snapshot "$host")
pids_before=$(main_pids "$host")
scenario_install "$host" --gateway "$GATEWAY" --ou "$ou"
assert_eq 0 "$INSTALL_STATUS" "identical rerun status"
assert_eq "" "$(grep '^Restarted' "$out" || true)" "restarts of the identical rerun"
assert_eq "$before" "$(snapshot "$host")" "written files after the identical rerun"
assert_eq "$pids_before" "$(main_pids "$host")" "main processes after the identical rerun"
