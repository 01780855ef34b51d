# -*- coding: utf-8 -*-
"""The collection's unit tests without ansible-test, with the machine's
Python and ansible-core:

    /usr/bin/python3 tests/unit/run.py [unittest options and test names]

Each test_*.py under tests/unit is loaded by its name in the
collection (ansible_collections.talvorn.linux_agent.tests.unit...), as
ansible-test units loads it."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import os
import sys
import unittest

UNIT = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.path.abspath(os.path.join(UNIT, "..", "..", "..", "..", ".."))
PACKAGE = "ansible_collections.talvorn.linux_agent.tests.unit"


def test_modules():
    names = []
    for folder, _dirs, files in os.walk(UNIT):
        for name in sorted(files):
            if name.startswith("test_") and name.endswith(".py"):
                relative = os.path.relpath(os.path.join(folder, name[:-3]), UNIT)
                names.append(PACKAGE + "." + relative.replace(os.sep, "."))
    return sorted(names)


def main():
    # pylint: disable-next=import-outside-toplevel
    from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
    _AnsibleCollectionFinder(paths=[COLLECTIONS])._install()  # pylint: disable=protected-access
    given = [arg for arg in sys.argv[1:] if not arg.startswith("-")]
    options = [arg for arg in sys.argv[1:] if arg.startswith("-")]
    unittest.main(module=None, argv=[sys.argv[0]] + options + (given or test_modules()))


if __name__ == "__main__":
    main()
