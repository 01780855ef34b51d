// The drop-ins that confine the three services. Each comment says why a
// setting is there or why one is left out; the texts are written to the
// host as they stand.
#include "internal/installer/confinement.h"

namespace talvorn::installer {
namespace {

constexpr std::string_view kCollectorConfinement =
    R"conf(# Confinement of the collector, written by talvorn-linux-agent, which
# writes it again on every run: do not edit it. To relax a setting,
# override it in a drop-in of your own whose name sorts after this one's:
# "systemctl edit otel-collector" writes override.conf beside it. Then run
# "systemctl restart otel-collector".
#
# The collector reads the host: every process's /proc entries (its
# executable and I/O counters among them), the usage of every mounted file
# system, the journal through journalctl, and the process log. It listens
# on ports 13133 (health) and 8888 (its own metrics), scrapes the identity
# responder on localhost:9999 and sends everything over HTTPS to the
# gateway, through the proxy when one is set. It keeps its place in its
# inputs and its sending queue in /var/lib/tvn-collector-agent/storage.
[Service]
# Files: it writes only in its storage folder (its place in the journal
# and the process log, its queue while the gateway is away); everything it
# reads stays visible, read-only.
ProtectSystem=strict
ReadWritePaths=/var/lib/tvn-collector-agent/storage
# Read-only rather than hidden: the file system scraper reports the file
# systems mounted on /home and below, which it must see to measure.
ProtectHome=read-only
PrivateTmp=yes
PrivateMounts=yes
UMask=0077
# No PrivateDevices=: the file system scraper names a file system by its
# device, following links under /dev (/dev/mapper/NAME to /dev/dm-0),
# which a private /dev lacks. Opening a device is still refused, but for
# /dev/null and the like.
DevicePolicy=closed
# No ProtectProc= or ProcSubset=: it reads every process and the host-wide
# files of /proc (stat, meminfo, diskstats, net/dev).
# Kernel and control groups: it changes no setting, loads no module, reads
# no kernel log but the journal's copy.
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
# Privileges: two capabilities. CAP_SYS_PTRACE lets it read the /proc
# entries the kernel guards as it guards ptrace (a process's executable,
# open files and I/O counters) for every process; CAP_DAC_READ_SEARCH lets
# it read those of other users (/proc/PID/io is their owner's alone) and
# reach mount points below folders that only their owner may enter.
CapabilityBoundingSet=CAP_DAC_READ_SEARCH CAP_SYS_PTRACE
NoNewPrivileges=yes
RestrictSUIDSGID=yes
LockPersonality=yes
RestrictRealtime=yes
RestrictNamespaces=yes
MemoryDenyWriteExecute=yes
# System calls: those of an ordinary service, less the privileged and
# resource-changing ones. A call outside the list fails with EPERM rather
# than killing the collector.
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
# Network: IPv4 and IPv6 to the gateway, the proxy and the responder, local
# sockets (journalctl, name lookups), and netlink, which Go's network
# library uses to list the host's interfaces. No address list: the gateway
# and the proxy may be anywhere.
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK
)conf";

constexpr std::string_view kResponderConfinement =
    R"conf(# Confinement of the identity responder, written by talvorn-linux-agent,
# which writes it again on every run: do not edit it. To relax a setting,
# override it in a drop-in of your own whose name sorts after this one's:
# "systemctl edit otel-custom-metrics" writes override.conf beside it.
# Then run "systemctl restart otel-custom-metrics".
#
# The responder is bash and netcat: it reads the collector's environment
# file once, then answers each connection to 127.0.0.1:9999 with the same
# few lines. It runs as root because that file is root's alone, and needs
# nothing of root beyond owning it.
[Service]
# Files: it writes nothing (its output goes to the journal) and reads only
# the environment file, its own script and the programs it runs.
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
PrivateMounts=yes
UMask=0077
# It looks at no other process.
ProtectProc=invisible
# Kernel and control groups: it changes no setting, loads no module and
# reads no kernel log.
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
# Privileges: none. Port 9999 needs no capability, and root owns the file
# it reads.
CapabilityBoundingSet=
NoNewPrivileges=yes
RestrictSUIDSGID=yes
LockPersonality=yes
RestrictRealtime=yes
RestrictNamespaces=yes
MemoryDenyWriteExecute=yes
# System calls: those of an ordinary service, less the privileged and
# resource-changing ones. A call outside the list fails with EPERM rather
# than killing the responder.
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
# Network: TCP over IPv4 on the loopback address, where the collector on
# this host scrapes it.
RestrictAddressFamilies=AF_INET
IPAddressDeny=any
IPAddressAllow=localhost
)conf";

constexpr std::string_view kLoggerConfinement =
    R"conf(# Confinement of the process logger, written by talvorn-linux-agent, which
# writes it again on every run: do not edit it. To relax a setting,
# override it in a drop-in of your own whose name sorts after this one's:
# "systemctl edit otel-process-metrics" writes override.conf beside it.
# Then run "systemctl restart otel-process-metrics".
#
# The logger is bash, ps and awk: every 30 seconds it lists all processes,
# reads each one's cgroup and status files under /proc, asks docker for the
# image of a container through docker's socket, and appends the records to
# /var/log/otel-collector/process-metrics.log.
[Service]
# Files: read-only but for the log directory, which systemd also makes
# again at each start should it be missing.
ProtectSystem=strict
LogsDirectory=otel-collector
# Read-only rather than hidden: docker reads root's ~/.docker (its current
# context may name another socket).
ProtectHome=read-only
PrivateTmp=yes
PrivateMounts=yes
# No PrivateDevices=: ps names a process's terminal (tty1, ttyS0) by
# finding its device node under /dev, and a private /dev has none of them.
# Opening a device is still refused, but for /dev/null and the like.
DevicePolicy=closed
# No ProtectProc= or ProcSubset=: it lists every process, and ps reads
# /proc/meminfo, /proc/stat and /proc/uptime.
# Kernel and control groups: it changes no setting, loads no module and
# reads no kernel log; it only reads the cgroup files under /proc.
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
# Privileges: none. What it reads under /proc is readable by every user,
# and root owns the log and docker's socket. On a host that mounts /proc
# with hidepid=, it then sees root's processes only: give such a host
# CapabilityBoundingSet=CAP_SYS_PTRACE in a drop-in of its own.
CapabilityBoundingSet=
NoNewPrivileges=yes
RestrictSUIDSGID=yes
LockPersonality=yes
RestrictRealtime=yes
RestrictNamespaces=yes
MemoryDenyWriteExecute=yes
# System calls: those of an ordinary service, less the privileged and
# resource-changing ones. A call outside the list fails with EPERM rather
# than killing the logger.
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
# Network: none. docker is reached through its socket in the file system
# (/var/run/docker.sock), the only kind of socket it may open. No
# PrivateNetwork=: under a user-mode emulator (an arm64 system run on an
# amd64 machine) systemd cannot set up the namespace, and the logger would
# not start at all ("Failed at step NETWORK").
RestrictAddressFamilies=AF_UNIX
IPAddressDeny=any
)conf";

}  // namespace

std::string_view CollectorConfinementText() { return kCollectorConfinement; }

std::string_view ResponderConfinementText() { return kResponderConfinement; }

std::string_view LoggerConfinementText() { return kLoggerConfinement; }

}  // namespace talvorn::installer
