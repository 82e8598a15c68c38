# Prepares the folder code-server's socket lives in, run as root inside the machine before
# code-server starts. The folder is the machine's side of one the host shares with it
# (/run/velk-editor), so the desktop program reaches the socket from the host; only the work user
# (who serves it), the desktop user (TD_EDITOR_UID, whose program is the editor's only front) and
# root may enter it, and a socket made in it may be opened by those alone: the folder's default
# access list hands the desktop user read and write on what code-server creates there (with
# --socket-mode 660, which keeps the list's mask), and nobody else anything.
# Prints one JSON document: {"ok": true}, {"ok": false, "bound": false} when the host's folder is
# not shared with this machine (a machine started by an older helper), or {"ok": false, "error"}.
import json
import os
import pwd
import stat
import struct
import sys

SHARED = "/run/velk-editor"
FOLDER = "code-server"
UNDEFINED = 0xFFFFFFFF
USER_OBJ, USER, GROUP_OBJ, MASK, OTHER = 0x01, 0x02, 0x04, 0x10, 0x20


def acl(entries):
    # The kernel's extended attribute form of an access list: version 2, then (tag, permissions,
    # id) entries in tag order.
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in entries)


def answer(**members):
    print(json.dumps(members, sort_keys=True))
    sys.exit(0)


try:
    desktop_uid = int(os.environ["TD_EDITOR_UID"])
    if not 0 <= desktop_uid < UNDEFINED:
        raise ValueError(desktop_uid)
except (KeyError, ValueError):
    answer(ok=False, error="TD_EDITOR_UID is not a user id")

if not os.path.ismount(SHARED):
    answer(ok=False, bound=False)
try:
    work = pwd.getpwnam("velk")
    # Every step through what is open, never by the path's text again: a link put in the
    # folder's place is refused, not followed.
    shared = os.open(SHARED, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        os.mkdir(FOLDER, 0o700, dir_fd=shared)
    except FileExistsError:
        pass
    folder = os.open(FOLDER, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=shared)
    if not stat.S_ISDIR(os.fstat(folder).st_mode):
        answer(ok=False, error="the socket folder is not a folder")
    os.fchown(folder, work.pw_uid, work.pw_gid)
    os.fchmod(folder, 0o700)
    os.setxattr(folder, "system.posix_acl_access",
                acl([(USER_OBJ, 7, UNDEFINED), (USER, 1, desktop_uid), (GROUP_OBJ, 0, UNDEFINED), (MASK, 1, UNDEFINED),
                     (OTHER, 0, UNDEFINED)]))
    os.setxattr(folder, "system.posix_acl_default",
                acl([(USER_OBJ, 6, UNDEFINED), (USER, 6, desktop_uid), (GROUP_OBJ, 0, UNDEFINED), (MASK, 6, UNDEFINED),
                     (OTHER, 0, UNDEFINED)]))
except OSError as error:
    answer(ok=False, error=f"{error.strerror}: {error.filename or SHARED + '/' + FOLDER}")
except KeyError:
    answer(ok=False, error="the workspace has no user velk")
answer(ok=True)
