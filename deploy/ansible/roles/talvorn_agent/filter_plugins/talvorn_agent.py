"""Filters of the talvorn_agent role: the installer of each architecture."""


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


def digests(stat_results):
    """The registered result of a stat loop over installer_paths as a mapping
    of path to SHA-256 digest; a missing file has none."""
    return {result["item"]: result.get("stat", {}).get("checksum", "")
            for result in stat_results.get("results", [])
            if result.get("stat", {}).get("exists")}


class FilterModule:
    def filters(self):
        return {
            "talvorn_agent_by_architecture": by_architecture,
            "talvorn_agent_installer_paths": installer_paths,
            "talvorn_agent_digests": digests,
        }
