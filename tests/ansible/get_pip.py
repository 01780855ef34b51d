"""What ansible-test runs to put pip into each sanity test's new virtual
environment, in place of pip's own bootstrap script, which ansible-test
fetches from a host this project's machines do not reach: pip from the
Python's own ensurepip, then the packages ansible-test asks for (pip,
setuptools and wheel of the versions it pins), from the package index.

    python get_pip.py [PIP INSTALL OPTIONS] [--no-setuptools] [--no-wheel] PACKAGE...
"""

import ensurepip
import os
import subprocess
import sys


def main():
    args = [arg for arg in sys.argv[1:] if arg not in ("--no-setuptools", "--no-wheel")]
    ensurepip.bootstrap(upgrade=True)
    # ensurepip turns pip's configuration files off for the whole process;
    # the machine's (its package index, its certificates) count again here.
    env = {name: value for name, value in os.environ.items() if name != "PIP_CONFIG_FILE"}
    subprocess.check_call([sys.executable, "-m", "pip", "install"] + args, env=env)


if __name__ == "__main__":
    main()
