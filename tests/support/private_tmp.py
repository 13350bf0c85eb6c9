#!/usr/bin/python3
"""A /tmp of one's own that hides nothing: a tmpfs mounted over /tmp in a mount namespace of the
caller's own, into which every entry of the machine's /tmp is bound back, but the names it is told to
leave out. Whatever lives under /tmp (a checkout, a build tree, the plug-ins under test, a temporary
directory) stays where it was and is shared with the machine, while whatever is made directly in /tmp
(by a program that ignores TMPDIR) stays in the tmpfs, where `made` finds it, and goes away with the
namespace. A tmpfs over /tmp alone would hide everything under it.

  private_tmp.py [--leave-out PATTERN]... -- COMMAND [ARGS...]

sets it up in the current mount namespace, which must be one of the caller's own (unshare -m), and
runs the command in this process's place.
"""

import ctypes
import fnmatch
import os
import stat
import sys

_LIBC = ctypes.CDLL("libc.so.6", use_errno=True)
_MS_BIND = 4096
_MS_REC = 16384

# The names bound back from the machine's /tmp.
BOUND = set()


def mount(source, target, fstype=None, flags=_MS_BIND | _MS_REC, data=None):
    """mount(2); by default, binds source (with whatever is mounted below it) over target."""
    if _LIBC.mount(source.encode(), target.encode(), fstype and fstype.encode(), flags,
                   data and data.encode()) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount {source} on {target}: {os.strerror(error)}")


def set_up(leave_out=()):
    """Mounts the tmpfs over /tmp and binds back every entry of the /tmp it covers whose name matches
    none of the leave_out patterns."""
    old = os.open("/tmp", os.O_RDONLY | os.O_DIRECTORY)
    try:
        names = os.listdir(old)
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
        for name in names:
            if any(fnmatch.fnmatchcase(name, pattern) for pattern in leave_out):
                continue
            # The covered /tmp is still reached through the descriptor opened on it.
            source, target = f"/proc/self/fd/{old}/{name}", f"/tmp/{name}"
            try:
                info = os.lstat(source)
                if stat.S_ISLNK(info.st_mode):
                    os.symlink(os.readlink(source), target)
                else:
                    if stat.S_ISDIR(info.st_mode):
                        os.mkdir(target)
                    else:
                        os.close(os.open(target, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
                    mount(source, target)
            except FileNotFoundError:
                continue  # gone from the machine's /tmp meanwhile
            BOUND.add(name)
    finally:
        os.close(old)


def made():
    """What was made directly in this /tmp since set_up, by name."""
    return sorted(set(os.listdir("/tmp")) - BOUND)


def rerun_in_own_namespaces(marker, unshare_flags=(), leave_out=()):
    """Runs this program again, as it was started, in a mount namespace of its own (and whatever
    unshare_flags adds) whose /tmp is set up as above, and exits with its status. In that run (the
    environment holds `marker`), sets /tmp up and returns."""
    if os.environ.get(marker):
        set_up(leave_out)
        return
    flags = ["-m", *unshare_flags] if os.getuid() == 0 else ["-r", "-m", *unshare_flags]
    env = dict(os.environ, **{marker: "1"})
    os.execvpe("unshare", ["unshare", *flags, "--", sys.executable, *sys.argv], env)


def main(argv):
    leave_out = []
    while argv and argv[0] == "--leave-out" and len(argv) >= 2:
        leave_out.append(argv[1])
        argv = argv[2:]
    if not argv or argv[0] != "--" or len(argv) < 2:
        print("usage: private_tmp.py [--leave-out PATTERN]... -- COMMAND [ARGS...]", file=sys.stderr)
        return 2
    set_up(leave_out)
    os.execvp(argv[1], argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
