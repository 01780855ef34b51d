#!/usr/bin/python
# -*- coding: utf-8 -*-
"""Runs talvorn-linux-agent on the host only when the host is not already in
the wanted state, or takes the agent off the host. See DOCUMENTATION."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: talvorn_agent
short_description: Runs talvorn-linux-agent on a host that is not in place, or removes the agent
description:
  - With I(state=present), decides in one call whether the host is in place, that is when
    the installer (package or binary) of the host's architecture is the one
    given by I(digests), every setting is that of the last successful run,
    the three services are active, and the token in force is not due for
    renewal. Then the result is C(ok) and nothing runs.
  - Otherwise the installer runs with the settings (gateway, OU and cluster
    name on its command line; the token, the API key secret and the release
    site in its environment, never on a command line) and the result is
    C(changed). When the host's installer differs from I(digests), the
    module returns I(needs_installer) without running anything, so that the
    role's action puts the installer on the host (I(staged)) and calls it again.
  - What the last successful run was is kept in I(state_dir) (mode 0700) as
    C(fingerprint) (mode 0600), an HMAC-SHA256 of each setting under the
    random key in C(fingerprint.key) (mode 0600), the installer's digests
    (with each file's size, inode and times, so that a file unchanged since
    is not read again) and the time of the run. It reveals no setting and no
    secret. A failed run keeps the fingerprint of the last successful one and marks it
    failed, so the next play runs the installer again (reason C(last run failed), with what
    differs from that run); a host that never had a successful run is a C(new host).
  - A token given directly, or an exchanged one found in the host's
    environment file, that is a JWT with a numeric C(exp) claim is read for
    that claim only; it is never verified, printed or returned.
  - In check mode nothing is written, started or fetched; the result says
    whether the installer would run and why. With C(--diff) the changed
    settings are named (secret values are never shown), and each drifted file is shown as a
    diff of the file on the host against what the installer writes (the file as the last
    successful run left it, kept in I(state_dir) as C(files.json), the environment file's
    token and proxy password masked on both sides).
  - A drifted file is copied beside itself with a time stamp before the installer puts it
    back (named as Ansible's C(backup) option names a copy), root-only, with the environment
    file's token and proxy password and any secret of the role's settings masked; the newest
    three copies of each file are kept, and older ones removed (one kept before copies were
    masked is masked in place). I(backups) names the copies made, I(backups_removed) those removed.
  - In the same call, the collector's own metrics on C(localhost:8888) tell whether its exports
    are accepted (C(otelcol_exporter_sent_*) and C(otelcol_exporter_send_failed_*) per signal,
    against the previous play's look kept in I(state_dir)); a signal whose exports failed since,
    with none sent, makes the host not in place (reason "exports failing" and the signals); so
    does a signal that the previous look found failing and that exported nothing since. When
    some were sent and some failed since, the collector's journal decides (failing when it
    logged a failed export of the signal within the last 40 s). Nothing waits for an export.
    A failing signal's C(exports_failing_since) is kept from look to look while it fails, else
    the journal's first failed export of it. The counters are read under the names of
    collector 0.113.0 and with the C(_total) suffix of later releases.
  - In the same call, the digests of the agent's files (the environment file, the
    configuration, the two helper programs, the unit files and their drop-ins) are compared
    with those the last successful run left; a file changed since is drift
    (reported as C(drift) and the name) and runs the installer, which puts it back. So does a
    C(restart owed), an active service running on inputs other than those on disk, as
    the installer's record of what each service was started with (in
    C(/var/lib/tvn-collector-agent)) says.
  - The host's state is left for fact gathering in C(/etc/ansible/facts.d/talvorn_agent.fact)
    (C(ansible_local.talvorn_agent)), a program that reports the installer's and the
    collector's versions, the entity ID, gateway, OU and cluster name, the services' states,
    the token's expiry, the last run's time and result, the last play's look at the host
    (C(last_seen)) and the collector's exports; no secret and no token.
  - With I(state=absent), the removal of the installer's manual page (three
    services stopped and disabled, unit files and their drop-in folders
    removed, C(/opt/otel-collector),
    C(/etc/otel-collector), C(/var/log/otel-collector), the collector's storage
    C(/var/lib/tvn-collector-agent/storage) and
    C(/usr/local/bin/otelcol-contrib) removed), then what the role brought (and the copies of
    drifted unit files).
    The entity file and the account C(otel) stay unless I(purge) is set. The local fact goes too.
  - Through the role's action, each option the task does not give takes the value of the
    play's variable C(talvorn_agent_NAME) for the option C(NAME), when there is one (the
    role's task gives none); I(host) is the inventory name and I(sources) the variable
    C(talvorn_agent_deb) or C(talvorn_agent_binary), as I(source) says. An empty value
    is left out.
version_added: "1.0.0"
author: talvorn-linux-agent maintainers (@talvorn)
options:
  state:
    description: C(present) to install or leave a host in place alone, C(absent) to remove the agent.
    type: str
    choices: [present, absent]
    default: present
  host:
    description: The host's name as the reports show it (the inventory name).
    type: str
    default: ""
  source:
    description:
      - C(deb) to install the Debian package with apt-get, C(binary) for the bare installer.
    type: str
    choices: [deb, binary]
    default: deb
  sources:
    description:
      - The package or binary on the control machine for each Debian architecture, as a
        mapping (C(amd64), C(arm64)); a single path is the amd64 one.
    type: raw
    default: ""
  digests:
    description:
      - The SHA-256 digest of each package or binary on the control machine, by path,
        computed by the role's action on the control machine for each host's task; a path
        without one cannot be installed.
    type: dict
    default: {}
  binary_dest:
    description: Where the bare installer is on the host (source C(binary)).
    type: path
    default: ""
  deb_dest:
    description: Where the package is kept on the host (source C(deb)).
    type: path
    default: ""
  deb_installer:
    description: The installer that the package installs.
    type: path
    default: ""
  state_dir:
    description: The folder of the fingerprint and its key on the host.
    type: path
    required: true
  gateway:
    description: The installer's C(--gateway).
    type: str
  ou:
    description: The installer's C(--ou). With I(gateway), required for I(state=present).
    type: str
  cluster_name:
    description: The installer's C(--cluster-name), when not empty.
    type: str
  token:
    description: The gateway token, given to the installer as C(TALVORN_GATEWAY_TOKEN).
    type: str
  api_key_id:
    description:
      - The installer's C(--api-key-id), when not empty. Given with I(api_key_secret), never
        with I(token).
    type: str
  api_key_secret:
    description: The API key secret, given to the installer as C(TALVORN_API_KEY_SECRET).
    type: str
  release_url:
    description: The collector release site, given to the installer as C(TALVORN_RELEASE_URL).
    type: str
  collector_version:
    description:
      - The collector release, C(0.MINOR.PATCH) from C(0.113.0) on, given to the installer as
        C(TALVORN_COLLECTOR_VERSION); empty, the installer's own (C(0.113.0)). A host whose
        collector (by the installer's record of it) is another release runs the installer
        (reason C(collector 0.113.0 -> 0.166.0)).
    type: str
  secret_words:
    description:
      - Extra words for the collector's scrubbing of secrets, given to the installer as
        C(TALVORN_SECRET_WORDS), joined with C(,); each of letters, digits, C(_), C(-) and C(.).
        A change runs the installer (reason C(secret words changed)).
    type: list
    elements: str
    default: []
  https_proxy:
    description:
      - The HTTPS proxy, C(http://[USER:PASSWORD@]HOST:PORT), given to the installer as
        C(HTTPS_PROXY) in its environment (never on its command line); the installer
        keeps it for the collector. A change runs the installer (reason C(proxy changed));
        C(--diff) shows it with the password as C(***). It is kept only as a keyed hash and
        never shown.
    type: str
  no_proxy:
    description: The hosts reached without the proxy, given to the installer as C(NO_PROXY).
    type: str
  staged:
    description:
      - The package or binary of the host's architecture, put on the host by the role's
        action; it is installed (package) or moved (binary) into place before the run.
    type: path
    default: ""
  force:
    description: Run the installer even on a host in place.
    type: bool
    default: false
  token_max_age:
    description:
      - For an exchanged token without an C(exp) claim, the age of the last successful
        run after which the installer runs again. Seconds, or a number and C(s), C(m),
        C(h) or C(d).
    type: str
    default: 12h
  token_renew_before:
    description:
      - For a token with an C(exp) claim, how long before it expires an exchanged
        token is renewed, and a given token fails the host. Same form as I(token_max_age).
    type: str
    default: 1h
  purge:
    description: With I(state=absent), remove the entity file and the account C(otel) too.
    type: bool
    default: false
notes:
  - Supports check mode and diff mode.
  - The token and the API key secret are no_log arguments; run the module with
    pipelining so that no file holding them is written on the host.
"""

EXAMPLES = r"""
- name: Run talvorn-linux-agent unless the host is in place
  talvorn_agent:
    host: "{{ inventory_hostname }}"
    source: binary
    sources: {amd64: /srv/build/talvorn-linux-agent}
    digests: {/srv/build/talvorn-linux-agent: 6f1c0b9e0d2a4c1d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9001a2b3c4d5}
    binary_dest: /usr/local/sbin/talvorn-linux-agent
    state_dir: /var/lib/talvorn-linux-agent
    gateway: gateway.example.com
    ou: 0b6d8c52-3f1e-4d4a-9b55-2c7e1f0a9d31
    token: "{{ vault_talvorn_agent_token }}"

- name: Take the agent off the host, identity and account too
  talvorn_agent:
    state: absent
    binary_dest: /usr/local/sbin/talvorn-linux-agent
    deb_dest: /var/cache/talvorn-linux-agent/talvorn-linux-agent.deb
    state_dir: /var/lib/talvorn-linux-agent
    purge: true
"""

RETURN = r"""
msg:
  description:
    - What happened on the host, one line. Failures carry the installer's C([ERROR])
      line or the warning that fails the host instead.
  returned: always
  type: str
  sample: "talvorn-linux-agent in place on web1: entity ID 51a5610e-0b7e-4c5e-9a3d-2f1e0c9b8a76, installer not run"
architecture:
  description: The host's Debian architecture, whose package or binary was chosen.
  returned: state=present
  type: str
  sample: arm64
needs_installer:
  description: The host's installer differs from the wanted one; nothing was run (not in check mode).
  returned: state=present
  type: bool
ran:
  description: Whether the installer ran.
  returned: state=present
  type: bool
reason:
  description: Why the installer ran (or would run), in short, or C(in place).
  returned: state=present
  type: str
  sample: settings or installer changed
reasons:
  description: Each reason the installer runs or would run.
  returned: state=present
  type: list
  elements: str
  sample: [token changed, release URL changed]
entity_id:
  description: The host's entity ID, when known.
  returned: state=present
  type: str
reinstallation:
  description: The installer found an existing entity ID.
  returned: state=present
  type: bool
collector_version:
  description: The collector's version on the host, from the installer's record of it, or empty.
  returned: state=present; on failure, when known
  type: str
  sample: 0.113.0
token_expires_at:
  description: When the token in force on the host expires (UTC), when it is a JWT with an expiry, or empty.
  returned: state=present
  type: str
  sample: "2026-12-23T09:30:00Z"
exit_status:
  description: The installer's exit status (0 when it did not run).
  returned: state=present
  type: int
backups:
  description: The copies of the drifted files made before the installer put them back (masked, root-only).
  returned: state=present, when the installer ran or failed after copying
  type: list
  elements: str
  sample: [/etc/otel-collector/config.yaml.1234.2026-12-16@09:30:00~]
backups_removed:
  description: The older copies of those files removed, so that the newest three of each are kept.
  returned: state=present, when the installer ran or failed after copying
  type: list
  elements: str
  sample: [/etc/otel-collector/config.yaml.998.2026-12-13@09:30:00~]
exports_failing:
  description: The signals (metrics, logs, traces) whose exports the collector's counters show failing.
  returned: state=present; on failure, when there are some
  type: list
  elements: str
  sample: [metrics, logs]
exports_failing_since:
  description:
    - Per failing signal, since when (UTC) it has been failing, the first failed export in the
      collector's journal; when the journal holds none, the last look that found it not
      failing, or the collector's start.
  returned: state=present; on failure, when there are some
  type: dict
  sample: {metrics: "2026-12-16T08:00:00Z"}
"""

import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    ARGUMENT_SPEC, DEFAULT_COLLECTOR_VERSION, RULES, seconds)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_install import present


def check_collector_version(module):
    """The collector release asked for, a release the installer takes
    (0.MINOR.PATCH, from the installer's own on), or the host fails before
    anything is touched; empty is the installer's own."""
    version = module.params["collector_version"] = module.params["collector_version"] or ""
    found = re.fullmatch(r"0\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)", version)
    oldest = int(DEFAULT_COLLECTOR_VERSION.split(".")[1])
    if version and (not found or int(found.group(1)) < oldest):
        module.fail_json(msg="talvorn_agent_collector_version must be a collector release 0.MINOR.PATCH from "
                         "%s on: %r" % (DEFAULT_COLLECTOR_VERSION, version))


def check_secret_words(module):
    """The extra secret words, each of letters, digits, "_", "-" and ".",
    or the host fails before anything is touched; joined with "," as the
    installer takes them."""
    words = [str(word).strip() for word in module.params["secret_words"] or []]
    wrong = [word for word in words if not re.fullmatch(r"[A-Za-z0-9_.-]+", word)]
    if wrong:
        module.fail_json(msg="talvorn_agent_secret_words: each word of letters, digits, _, - and . only, "
                         "not %s" % ", ".join(repr(word) for word in wrong))
    module.params["secret_words"] = ",".join(words)


def main():
    module = AnsibleModule(argument_spec=ARGUMENT_SPEC, supports_check_mode=True, **RULES)
    for name in ("gateway", "ou", "cluster_name", "token", "api_key_id", "api_key_secret",
                 "release_url", "https_proxy", "no_proxy"):
        module.params[name] = module.params[name] or ""
    # The proxy's password alone is as secret as the whole address.
    if module.params["https_proxy"]:
        from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_diff import proxy_password
        if proxy_password(module.params["https_proxy"]):
            module.no_log_values.add(proxy_password(module.params["https_proxy"]))
    for name in ("token_max_age", "token_renew_before"):
        if seconds(module.params[name]) is None:
            module.fail_json(msg="talvorn_agent_%s must be a number of seconds, or a number "
                             "followed by s, m, h or d: %r" % (name, module.params[name]))
    check_collector_version(module)
    check_secret_words(module)
    if module.params["state"] == "present":
        present(module)
    else:
        # Loaded for a removal only, like the diff's helpers for a host
        # not in place: a converged host's look compiles neither.
        from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_removal import absent
        absent(module)


if __name__ == "__main__":
    main()
