# -*- coding: utf-8 -*-
"""The role's records on a host, in its state folder: the fingerprint of
the last successful run and its key, the status the local fact reports,
and the digests of the installer's files that a later play may trust; and
the way each is written (a new file, synced, renamed over the old one,
then the folder synced)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import hmac
import json
import os
import time

from ansible_collections.talvorn.linux_agent.plugins.module_utils import talvorn_agent_fact as fact
from ansible_collections.talvorn.linux_agent.plugins.module_utils.talvorn_agent import FACT_FILE, file_sha256, read_text


KEY_FILE = "fingerprint.key"
RECORD_FILE = "fingerprint"
RECORD_VERSION = 2
STATUS_FILE = "status.json"
FILES_FILE = "files.json"
# The settings in the fingerprint, with the name a report gives them.
SETTINGS = (("gateway", "gateway"), ("ou", "OU"), ("cluster_name", "cluster name"),
            ("token", "token"), ("api_key_id", "API key"), ("api_key_secret", "API key"),
            ("release_url", "release URL"), ("https_proxy", "proxy"), ("no_proxy", "proxy"),
            ("secret_words", "secret words"))
SECRETS = ("token", "api_key_secret")


def remove_file(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def sync_folder(folder):
    """The folder's entries on disk (after a rename into it)."""
    fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def replace_file(path, fill, mode):
    """Puts a new file at `path` as the installer writes its own: `fill`
    writes it (a binary stream) into a new file beside it, mode `mode`,
    which is synced and renamed over the old one, then the folder is synced.
    A failure leaves the old file as it was and no new one behind."""
    temp = path + ".new"
    remove_file(temp)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    try:
        with os.fdopen(fd, "wb") as out:
            fill(out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temp, mode)  # whatever the umask took away
        os.rename(temp, path)
    except BaseException:
        remove_file(temp)
        raise
    sync_folder(os.path.dirname(path))


def write_private(path, text, mode=0o600):
    """Writes `text` to `path` whole (replace_file), root-only unless
    `mode` says otherwise."""
    replace_file(path, lambda out: out.write(text.encode("utf-8")), mode)


def read_key(state_dir):
    """The host's fingerprint key, or None when there is none yet."""
    try:
        with open(os.path.join(state_dir, KEY_FILE), "r", encoding="ascii") as source:
            key = bytes.fromhex(source.read().strip())
        return key if len(key) >= 32 else None
    except (FileNotFoundError, ValueError):
        return None


def make_key(state_dir):
    """The host's fingerprint key, made on first use: 32 random bytes."""
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    os.chmod(state_dir, 0o700)
    key = read_key(state_dir)
    if key is None:
        key = os.urandom(32)
        write_private(os.path.join(state_dir, KEY_FILE), key.hex() + "\n")
    return key


def setting_hashes(key, params):
    """Each setting's HMAC-SHA256 under the host's key."""
    return {name: hmac.new(key, ("%s\0%s" % (name, params[name] or "")).encode(),
                           hashlib.sha256).hexdigest()
            for name, _label in SETTINGS}


def read_record(path):
    try:
        with open(path, "r", encoding="ascii") as source:
            record = json.load(source)
        return record if isinstance(record, dict) else {}
    except (FileNotFoundError, ValueError):
        return {}


def utc(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def file_identity(path):
    """What changes whenever the file's content may have: its size, inode,
    change time (which no program can set back) and modification time;
    None when it cannot be read."""
    try:
        found = os.stat(path)
    except OSError:
        return None
    return [found.st_size, found.st_ino, found.st_ctime_ns, found.st_mtime_ns]


def known_sha256(path, record):
    """The file's digest: the one the last successful run kept for it while
    the file is that very file still (see file_identity), or read anew. The
    installer and the package are the largest files a converged host would
    read on every play."""
    kept = record.get("identities", {}).get(path) if isinstance(record.get("identities"), dict) else None
    if isinstance(kept, dict) and kept.get("identity") is not None and kept.get("identity") == file_identity(path):
        return str(kept.get("sha256", ""))
    return file_sha256(path)


def identities(paths):
    """The identities and digests of `paths` for the record, read after the
    run: those known_sha256 will trust on the next plays. A file changed
    while it was read, or in the last two seconds (a change within the same
    tick of the file system's clock would leave its times as they were), is
    not kept: it is read anew next time."""
    kept = {}
    for path in paths:
        identity, digest = file_identity(path), file_sha256(path)
        if identity is not None and digest and identity == file_identity(path) \
                and identity[2] < time.time_ns() - 2 * 10**9:
            kept[path] = {"identity": identity, "sha256": digest}
    return kept


def fact_program(state_dir):
    """The local fact's program: the collection's talvorn_agent_fact, with
    a shebang and the status file of `state_dir`."""
    # From the module's loader (a zip archive on the host, Ansible's own on
    # the control machine: text or bytes), as inspect.getsource would,
    # without loading inspect on every play.
    source = fact.__loader__.get_source(fact.__name__)
    if isinstance(source, bytes):
        source = source.decode("utf-8")
    default = 'STATUS_FILE = "/var/lib/talvorn-linux-agent/status.json"'
    return "#!/usr/bin/python3\n" + source.replace(
        default, "STATUS_FILE = %r" % os.path.join(state_dir, STATUS_FILE), 1)


def write_status(module, status_path, status):
    """The role's status of the host for its fact, and the fact program,
    each written only when it differs."""
    if module.check_mode:
        return
    text = json.dumps(status, sort_keys=True) + "\n"
    if read_text(status_path) != text:
        write_private(status_path, text)
    program = fact_program(os.path.dirname(status_path))
    if read_text(FACT_FILE) != program:
        os.makedirs(os.path.dirname(FACT_FILE), mode=0o755, exist_ok=True)
        write_private(FACT_FILE, program, mode=0o755)
