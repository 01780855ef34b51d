# -*- coding: utf-8 -*-
"""state=absent: the agent off the host, as the installer's manual page
says, then what the role brought; with purge, the identity and the
account too."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import shutil

from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import (
    ACCOUNT, AGENT_PATHS, DATA_DIR, FACT_FILE, PACKAGE, STORAGE_DIR, SYSTEM_LINK, UNITS, drop_in_dir, run, unit_file)
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_diff import kept_copies
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent_records import remove_file


def absent(module):
    """state=absent: the agent off the host, as the installer's manual page
    says, then what the role brought; with purge, the identity and the
    account too."""
    params = module.params
    changed = remove_units(module)
    # The collector's storage goes with the collector; the entity file and
    # the services' inputs records beside it stay for a reinstallation.
    changed = remove_paths(module, list(AGENT_PATHS) + [STORAGE_DIR], tree=True) or changed
    # The copies of drifted unit files kept beside them (those of the
    # other files went with their folders).
    changed = remove_paths(module, [copy for unit in UNITS for copy in kept_copies(unit_file(unit))]) or changed
    changed = remove_paths(module, [SYSTEM_LINK, params["deb_dest"], params["binary_dest"], FACT_FILE]) or changed
    if params["deb_dest"] and not module.check_mode:
        try:
            os.rmdir(os.path.dirname(params["deb_dest"]))
        except OSError:
            pass
    if run(module, ["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout.endswith(" installed"):
        changed = True
        if not module.check_mode:
            must(module, ["dpkg", "--remove", PACKAGE])
    changed = remove_paths(module, [params["state_dir"]], tree=True) or changed
    if params["purge"]:
        changed = remove_paths(module, [DATA_DIR], tree=True) or changed
        if run(module, ["getent", "passwd", ACCOUNT]).returncode == 0:
            changed = True
            if not module.check_mode:
                must(module, ["userdel", ACCOUNT])
    module.exit_json(changed=changed, msg="talvorn-linux-agent %s %s" % (
        "removed from" if changed else "not on", params["host"]))


def must(module, argv):
    """Runs `argv`; fails the host when it fails."""
    result = run(module, argv)
    if result.returncode != 0:
        module.fail_json(msg="%s failed (status %d): %s" % (
            " ".join(argv), result.returncode, (result.stderr or result.stdout).strip()))


def remove_units(module):
    """The three services stopped and disabled, their unit files and
    drop-in folders (the installer's confinement drop-ins, and any an
    administrator added) removed; whether there was any."""
    unit_files = [unit_file(unit) for unit in UNITS]
    present_units = [unit for unit, path in zip(UNITS, unit_files) if os.path.lexists(path)]
    drop_in_dirs = [path for path in (drop_in_dir(unit) for unit in UNITS) if os.path.lexists(path)]
    if not present_units and not drop_in_dirs:
        return False
    if not module.check_mode:
        if present_units:
            must(module, ["systemctl", "disable", "--now"] + present_units)
        for path in unit_files:
            remove_file(path)
        remove_paths(module, drop_in_dirs, tree=True)
        must(module, ["systemctl", "daemon-reload"])
    return True


def remove_paths(module, paths, tree=False):
    """Removes each of `paths` that is there (a folder with what it holds
    when `tree`); whether any was."""
    found = [path for path in paths if path and os.path.lexists(path)]
    if not module.check_mode:
        for path in found:
            if tree and os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                remove_file(path)
    return bool(found)
