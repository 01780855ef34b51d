"""Filters of the talvorn_agent role: the installer of each architecture."""

import hashlib


def by_architecture(value):
    """talvorn_agent_deb or talvorn_agent_binary as a mapping of Debian
    architecture to path: a mapping as given, without empty entries; a single
    path is the amd64 one."""
    if isinstance(value, dict):
        return {str(arch): str(path) for arch, path in value.items() if path}
    return {"amd64": str(value)} if value else {}


def installer_paths(hosts):
    """The paths of the packages or binaries that the hosts (their hostvars)
    would install, each once: what the controller digests for the play."""
    paths = set()
    for host in hosts:
        source = host.get("talvorn_agent_source", "deb")
        if host.get("talvorn_agent_state", "present") == "absent" or source not in ("deb", "binary"):
            continue
        paths.update(by_architecture(host.get("talvorn_agent_" + source, "")).values())
    return sorted(paths)


def sha256(paths):
    """The SHA-256 digest of each file, read where the filter runs (the
    control machine), as a mapping of path to hex digest; a file that cannot
    be read has none."""
    digests = {}
    for path in paths:
        digest = hashlib.sha256()
        try:
            with open(path, "rb") as source:
                for block in iter(lambda: source.read(1 << 20), b""):
                    digest.update(block)
        except OSError:
            continue
        digests[path] = digest.hexdigest()
    return digests


class FilterModule:
    def filters(self):
        return {
            "talvorn_agent_by_architecture": by_architecture,
            "talvorn_agent_installer_paths": installer_paths,
            "talvorn_agent_sha256": sha256,
        }
