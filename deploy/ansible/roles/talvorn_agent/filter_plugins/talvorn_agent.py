"""Filters of the talvorn_agent role: the installer of each architecture."""

import importlib.util
import os

# The role's shared code (module_utils), read from beside this file: the
# module gets it from Ansible, a controller plugin loads it itself.
_spec = importlib.util.spec_from_file_location(
    "talvorn_agent_shared", os.path.join(os.path.dirname(__file__), "..", "module_utils", "talvorn_agent.py"))
shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(shared)


def installer_paths(hosts):
    """The paths of the packages or binaries that the hosts (their hostvars)
    would install, each once: what the controller digests for the play."""
    paths = set()
    for host in hosts:
        source = host.get("talvorn_agent_source", "deb")
        if host.get("talvorn_agent_state", "present") == "absent" or source not in ("deb", "binary"):
            continue
        paths.update(shared.by_architecture(host.get("talvorn_agent_" + source, "")).values())
    return sorted(paths)


def sha256(paths):
    """The SHA-256 digest of each file, read where the filter runs (the
    control machine), as a mapping of path to hex digest; a file that cannot
    be read has none."""
    return {path: digest for path, digest in ((path, shared.file_sha256(path)) for path in paths) if digest}


class FilterModule:
    def filters(self):
        return {
            "talvorn_agent_by_architecture": shared.by_architecture,
            "talvorn_agent_installer_paths": installer_paths,
            "talvorn_agent_sha256": sha256,
        }
