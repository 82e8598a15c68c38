#!/bin/bash
# tessaren-workspace: the root helper of Velk Tessaren.
#
# Offers, on a Linux host, the part of a WSL-style management command line that the
# application uses, carried out with systemd-nspawn for exactly one machine, Velk-Workspace.
# The desktop user runs it as "sudo -n <this file> <arguments>". It keeps no state between
# runs: every decision is taken from the host at the moment of the run.
#
# Everything the caller hands in (machine name, user name, paths, pids) is checked against a
# strict pattern before use, paths named by the caller are opened with the caller's rights,
# and nothing from the caller or from inside the machine is ever parsed by a shell.
set -u
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
umask 022

HELPER_VERSION=22
M=Velk-Workspace
POOL=/var/lib/machines
SETTINGS=/etc/systemd/nspawn/Velk-Workspace.nspawn
TREE=$POOL/$M
# The machine lock (see machine_lock) lives here.
RUN_DIR=/run/velk-tessaren
# The host folders the machine shares, as the machine sees them (see share_host_folders).
HOST_VIEWS=$RUN_DIR/host-views
# The folder the machine's code-server makes its socket in, so that the desktop program reaches it
# from the host (see share_editor_folder). Outside RUN_DIR, which only root may enter.
EDITOR_DIR=/run/velk-tessaren-editor
# 1 while a test's scratch pool stands in for the host's (see use_scratch_pool).
SCRATCH=0
UNIT=systemd-nspawn@$M.service
PROTECT_PORTS="7380, 8765, 8766, 8820, 8821"
NFT_TABLE=velk_tessaren
IPT_CHAIN=VELK_TESSAREN
BWRAP_PROFILE=/etc/apparmor.d/velk-tessaren-bwrap
NEEDRESTART_CONF=/etc/needrestart/conf.d/velk-tessaren.conf
HELPER_PATH=/usr/libexec/velk-tessaren/tessaren-workspace
ZRAM_UNIT=/etc/systemd/system/velk-tessaren-zram.service
ZRAM_RECORD=/run/velk-tessaren-zram.dev
CODE_SERVER_VSCODE=/usr/lib/code-server/lib/vscode/out/vs

# @NSPAWN_LAYER@ (the build puts the machine management layer for non-systemd hosts here)

# One line on standard error; control characters from the caller's words never reach it raw.
say() { local m="tessaren-workspace: $*"; printf '%s\n' "${m//[[:cntrl:]]/?}" >&2; }
die() { say "$@"; exit 1; }

# ---------------------------------------------------------------------------------------------
# Machine tools: the real machinectl/systemctl where systemd runs the host, our layer otherwise.

systemd_is_init() { [[ -d /run/systemd/system ]]; }
# A scratch pool's machine is never the host's: only our own layer, with its state in the pool, knows it.
use_machined() { [[ $SCRATCH == 0 ]] && systemd_is_init; }
mctl() { if use_machined; then machinectl "$@"; else nsm_machinectl "$@"; fi; }
sctl() { if use_machined; then systemctl "$@"; else nsm_systemctl "$@"; fi; }
# Settings of the host itself (firewall, AppArmor, needrestart, the machine's host name) are left
# alone while a scratch pool stands in.
host_changes() { [[ $SCRATCH == 0 ]]; }

have_runtime() { command -v machinectl >/dev/null 2>&1 && command -v systemd-nspawn >/dev/null 2>&1; }

leader() {
    local l
    l=$(mctl show "$M" -p Leader --value 2>/dev/null) || return 0
    [[ $l =~ ^[0-9]+$ ]] && echo "$l"
    return 0
}

running() {
    local l
    l=$(leader)
    [[ -n $l && $l != 0 && -e /proc/$l ]]
}

ready() {
    local l exe
    l=$(leader)
    [[ -n $l && $l != 0 && -e /proc/$l ]] || return 1
    exe=$(readlink "/proc/$l/exe" 2>/dev/null) || return 1
    [[ ${exe##*/} == systemd && -S /proc/$l/root/run/systemd/private ]]
}

image_present() { [[ -d $TREE || -f $POOL/$M.raw ]]; }

# The machine's nspawn (or its unit) is still there, with or without a leader: a machine that is
# starting or stopping, whose tree is in use.
machine_alive() {
    running && return 0
    if use_machined; then
        case $(systemctl is-active "$UNIT" 2>/dev/null) in
            active|activating|deactivating|reloading|refreshing) return 0 ;;
        esac
        return 1
    fi
    nsm_record_alive "$NSM_RUN/$M.nspawn" >/dev/null
}

# Starting, stopping, importing and removing the machine take turns: a stop must never catch a
# start half-way (and kill its nspawn), nor a removal a machine that is coming up from the tree.
# The lock is held until machine_unlock or the end of the run; nothing started in the background
# (nspawn) may inherit it.
HELPER_LOCK_FD=
machine_lock() {
    [[ -z $HELPER_LOCK_FD ]] || return 0
    [[ -d $RUN_DIR ]] || mkdir -p "$RUN_DIR" || return 1
    exec {HELPER_LOCK_FD}>>"$RUN_DIR/$M.lock" || { HELPER_LOCK_FD=; return 1; }
    if ! flock -w 120 "$HELPER_LOCK_FD"; then
        exec {HELPER_LOCK_FD}>&-
        HELPER_LOCK_FD=
        return 1
    fi
}
machine_unlock() {
    [[ -n $HELPER_LOCK_FD ]] || return 0
    exec {HELPER_LOCK_FD}>&-
    HELPER_LOCK_FD=
}

check_name() {
    [[ $1 == "$M" ]] || die "refusing machine '$1' (only $M is managed here)"
}

# ---------------------------------------------------------------------------------------------
# Checks of caller-supplied words.

valid_user() { [[ $1 =~ ^[a-z_][a-z0-9_-]{0,31}$ ]]; }
valid_path() { [[ $1 == /* && ${#1} -lt 4096 && $1 != *[[:cntrl:]]* ]]; }

# The desktop user on whose behalf sudo runs us, when there is one.
caller_uid() {
    [[ -n ${SUDO_UID-} && $SUDO_UID =~ ^[0-9]+$ && $SUDO_UID != 0 ]] && echo "$SUDO_UID"
}

# Runs a command with the caller's rights (root's when run by root itself).
as_caller() {
    local uid gid groups=--clear-groups
    if ! uid=$(caller_uid); then
        "$@"
        return
    fi
    gid=${SUDO_GID-}
    [[ $gid =~ ^[0-9]+$ ]] || gid=$uid
    getent passwd "$uid" >/dev/null 2>&1 && groups=--init-groups
    setpriv --reuid="$uid" --regid="$gid" "$groups" --inh-caps=-all -- "$@"
}

# ---------------------------------------------------------------------------------------------
# Files in the machine's tree. The tree belongs to the machine, whose root may plant symbolic
# links in it (absolute or relative, at any component) and may swap a folder for a link and back
# at any moment while the helper works, for the machine may be running. Whatever a shell checks
# of a path (a test, a cd, the folder it says it is in) is a question about a name that can be
# answered one way and used another, so the shell never reaches into the tree itself: every
# access goes through tree_walk, the host's own Python (/usr/bin/python3 -I -S: no environment,
# no site or user modules, started from /) running the fixed script below, which judges each step
# on the folder the kernel holds open for it. It opens the tree's root folder, then each folder
# of the path relative to the one it holds, refusing links (O_NOFOLLOW | O_DIRECTORY), and from
# there uses single names relative to that folder only: a file is written under a fresh name made
# with O_EXCL | O_NOFOLLOW and renamed over the old name within the folder (which replaces a link
# instead of following it), a read takes only a regular file, looked at through an O_PATH handle
# so that no pipe or device is ever opened, and a folder is emptied entry by entry, each removed
# relative to the folder held open and none followed. A folder that moves once held stays in the
# tree: nothing can be renamed out of the machine's mount. Nothing of the tree is run or imported.
# A refusal names the part of the path refused, on standard error; a part that is not there is no
# refusal and says nothing. The host's Python rather than a program of our own: the script is part
# of the helper's one text, which the program carries, installs and checks by its version, and the
# host needs Python for the id-mapped views anyway; a compiled tool would be a second file to
# install, to keep root's own and to keep in step with the helper.
tree_walk_script() {
    cat <<'PY'
import errno, os, stat, sys

O_FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
LIMIT = 1 << 20  # what a read gives at most
DEPTH = 64  # how deep an emptying goes; deeper folders stay


class Refused(Exception):
    pass


class Missing(Exception):
    pass


def say(text):
    text = "".join("?" if ord(c) < 32 or ord(c) == 127 else c for c in text)
    sys.stderr.write("tessaren-workspace: " + text + "\n")


def what(mode):
    if stat.S_ISLNK(mode):
        return "a symbolic link"
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISREG(mode):
        return "a file"
    return "not a regular file"


class Tree:
    def __init__(self, root):
        self.root = root
        self.machine = os.path.basename(root)

    def refuse(self, rel, why):
        raise Refused(f"refusing {rel} in {self.machine}: {why}")

    def names(self, rel):
        if rel.startswith("/"):
            self.refuse(rel, "not a path in the tree")
        parts = [p for p in rel.split("/") if p not in ("", ".")]
        for i, p in enumerate(parts):
            if p == "..":
                self.refuse(rel, f"{'/'.join(parts[:i + 1])} leaves its folder")
            if any(ord(c) < 32 or ord(c) == 127 for c in p):
                self.refuse(rel, f"{'/'.join(parts[:i + 1])} is no usable name")
        return parts

    # The folder at PARTS, opened one step at a time, each relative to the folder held.
    def folder(self, rel, parts):
        try:
            fd = os.open(self.root, O_FOLDER)
        except OSError as e:
            if e.errno == errno.ENOENT:
                raise Missing()
            if e.errno in (errno.ENOTDIR, errno.ELOOP):
                self.refuse(rel, f"the tree {self.root} is not a folder")
            raise
        try:
            for i, name in enumerate(parts):
                try:
                    step = os.open(name, O_FOLDER, dir_fd=fd)
                except OSError as e:
                    if e.errno == errno.ENOENT:
                        raise Missing()
                    if e.errno not in (errno.ENOTDIR, errno.ELOOP):
                        raise
                    try:
                        kind = what(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode)
                    except OSError:
                        kind = "not a folder"
                    if kind == "a folder":
                        kind = "not a folder it could hold"
                    self.refuse(rel, f"{'/'.join(parts[:i + 1])} is {kind}")
                os.close(fd)
                fd = step
        except BaseException:
            os.close(fd)
            raise
        return fd

    # The folder that holds REL's last name, and that name.
    def parent(self, rel):
        parts = self.names(rel)
        if not parts:
            self.refuse(rel, "no name in the tree")
        return self.folder(rel, parts[:-1]), parts[-1]

    def entry(self, fd, name):
        try:
            return os.stat(name, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def is_folder(self, rel):
        os.close(self.folder(rel, self.names(rel)))

    def has(self, rel):
        fd, name = self.parent(rel)
        try:
            if self.entry(fd, name) is None:
                raise Missing()
        finally:
            os.close(fd)

    def read(self, rel):
        fd, name = self.parent(rel)
        try:
            try:
                handle = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
            except FileNotFoundError:
                raise Missing()
        finally:
            os.close(fd)
        try:
            seen = os.fstat(handle)
            if not stat.S_ISREG(seen.st_mode):
                self.refuse(rel, f"{rel} is {what(seen.st_mode)}")
            # Opened again through the handle: the very file looked at, whatever its name is now.
            f = os.open(f"/proc/self/fd/{handle}", os.O_RDONLY | os.O_NOCTTY | os.O_CLOEXEC)
        finally:
            os.close(handle)
        try:
            now = os.fstat(f)
            if (now.st_dev, now.st_ino) != (seen.st_dev, seen.st_ino) or not stat.S_ISREG(now.st_mode):
                self.refuse(rel, f"{rel} changed while it was opened")
            data = b""
            while len(data) < LIMIT:
                chunk = os.read(f, LIMIT - len(data))
                if not chunk:
                    break
                data += chunk
            return data
        finally:
            os.close(f)

    def read_link(self, rel):
        fd, name = self.parent(rel)
        try:
            try:
                return os.readlink(name, dir_fd=fd)
            except FileNotFoundError:
                raise Missing()
        finally:
            os.close(fd)

    # Puts what MAKE makes under a fresh name in place of whatever stands at REL, within its folder.
    def replace(self, rel, make):
        fd, name = self.parent(rel)
        try:
            fresh = ".tessaren." + os.urandom(8).hex()
            make(fd, fresh)
            try:
                os.rename(fresh, name, src_dir_fd=fd, dst_dir_fd=fd)
            except OSError:
                try:
                    os.unlink(fresh, dir_fd=fd)
                except OSError:
                    pass
                raise
        finally:
            os.close(fd)

    def write(self, rel, mode, data):
        def make(fd, fresh):
            f = os.open(fresh, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                        dir_fd=fd)
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(f, view):]
                os.fchmod(f, mode)
            except OSError:
                os.close(f)
                os.unlink(fresh, dir_fd=fd)
                raise
            os.close(f)
        self.replace(rel, make)

    def link(self, rel, target):
        self.replace(rel, lambda fd, fresh: os.symlink(target, fresh, dir_fd=fd))

    def make_folder(self, rel, mode):
        fd, name = self.parent(rel)
        try:
            st = self.entry(fd, name)
            if st is not None:
                if stat.S_ISDIR(st.st_mode):
                    return
                self.refuse(rel, f"{rel} is {what(st.st_mode)}")
            os.mkdir(name, 0o700, dir_fd=fd)
            made = os.open(name, O_FOLDER, dir_fd=fd)
            try:
                os.fchmod(made, mode)
            finally:
                os.close(made)
        finally:
            os.close(fd)

    def empty(self, rel):
        fd = self.folder(rel, self.names(rel))
        try:
            self.clear(fd, os.fstat(fd).st_dev, 0)
        finally:
            os.close(fd)

    # Removes the entries of the folder held as FD: a link, file or other entry by its name in
    # that folder (the entry itself, never what a link names), a folder (on the same file system)
    # once emptied through a handle of its own.
    def clear(self, fd, dev, depth):
        for name in os.listdir(fd):
            try:
                st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                if not stat.S_ISDIR(st.st_mode):
                    os.unlink(name, dir_fd=fd)
                    continue
                if st.st_dev != dev or depth >= DEPTH:
                    continue
                sub = os.open(name, O_FOLDER, dir_fd=fd)
                try:
                    if os.fstat(sub).st_dev != dev:
                        continue
                    self.clear(sub, dev, depth + 1)
                finally:
                    os.close(sub)
                os.rmdir(name, dir_fd=fd)
            except OSError:
                pass


# Runs STEP as loudly does, saying nothing: for a look whose failure the caller goes on from.
def quietly(step, *args):
    try:
        answer = step(*args)
        return True if answer is None else answer
    except (Missing, Refused, OSError):
        return None


# Runs STEP on ARGS (the first a path in the tree): its answer, or None once a refusal or a
# failure is said (a missing part says nothing).
def loudly(step, *args):
    try:
        answer = step(*args)
        return True if answer is None else answer
    except Missing:
        return None
    except Refused as e:
        say(str(e))
    except OSError as e:
        say(f"{args[0]} in {tree.machine}: {e.strerror}")
    return None


def text(data):
    return data.rstrip(b"\n") if data is not None else None


# etc/hosts' text with the 127.0.1.1 line naming NAME; None when a line already does.
def hosts_with_name(current, name):
    lines = current.split(b"\n")
    ours = [line for line in lines if line.startswith((b"127.0.1.1 ", b"127.0.1.1\t"))]
    for line in ours:
        fields = line.replace(b"\t", b" ").split()
        if len(fields) > 1 and fields[1] == name:
            return None
    kept = [line for line in lines if line not in ours]
    return b"".join(line + b"\n" for line in kept) + b"127.0.1.1\t" + name + b"\n"


def sync_hostname(name):
    name = name.encode()
    if not loudly(tree.is_folder, "etc"):
        return 0
    if text(quietly(tree.read, "etc/hostname")) != name:
        loudly(tree.write, "etc/hostname", 0o644, name + b"\n")
    current = text(quietly(tree.read, "etc/hosts"))
    if current is not None:
        hosts = hosts_with_name(current, name)
        if hosts is not None:
            loudly(tree.write, "etc/hosts", 0o644, hosts)
    return 0


# A fresh machine id, once per tree, also as D-Bus's, remembered in the velk state folder.
def unique_machine_id(id):
    if not loudly(tree.is_folder, "etc") or quietly(tree.has, "var/lib/velk/machine-id-unique") is not None:
        return 0
    data = id.encode() + b"\n"
    if not loudly(tree.write, "etc/machine-id", 0o444, data):
        return 0
    if loudly(tree.is_folder, "var/lib/dbus"):
        loudly(tree.link, "var/lib/dbus/machine-id", "/etc/machine-id")
    if loudly(tree.is_folder, "var/lib") and loudly(tree.make_folder, "var/lib/velk", 0o755):
        loudly(tree.write, "var/lib/velk/machine-id-unique", 0o644, data)
    return 0


# 0: set, 3: already so, 4: no such zone in the tree, 1: not set.
def set_timezone(zone):
    file = "/usr/share/zoneinfo/" + zone
    if not loudly(tree.has, file[1:]):
        return 4
    if text(quietly(tree.read, "etc/timezone")) == zone.encode() and quietly(tree.read_link, "etc/localtime") == file:
        return 3
    if loudly(tree.write, "etc/timezone", 0o644, zone.encode() + b"\n") and loudly(tree.link, "etc/localtime", file):
        return 0
    return 1


def mode(word):
    if not (3 <= len(word) <= 4 and all(c in "01234567" for c in word)) or int(word, 8) > 0o777:
        sys.exit(1)
    return int(word, 8)


def main(op, *args):
    if op == "read" and len(args) == 1:
        data = loudly(tree.read, args[0])
        if data is None:
            return 1
        sys.stdout.buffer.write(data)
        return 0
    steps = {
        ("write", 2): lambda: loudly(tree.write, args[0], mode(args[1]), sys.stdin.buffer.read()),
        ("link", 2): lambda: loudly(tree.link, args[0], args[1]),
        ("mkdir", 2): lambda: loudly(tree.make_folder, args[0], mode(args[1])),
        ("empty", 1): lambda: loudly(tree.empty, args[0]),
    }
    whole = {("hostname", 1): sync_hostname, ("machine-id", 1): unique_machine_id, ("timezone", 1): set_timezone}
    if (op, len(args)) in whole:
        return whole[op, len(args)](*args)
    if (op, len(args)) in steps:
        return 0 if steps[op, len(args)]() else 1
    say(f"the tree walk knows no {op} with {len(args)} operand(s)")
    return 2


tree = Tree(sys.argv[1])
sys.exit(main(*sys.argv[2:]))
PY
}

# Runs one step of the tree walk on the machine's tree (see above).
tree_walk() {   # operation, operands... (a write's text on standard input)
    if [[ ! -x /usr/bin/python3 ]]; then
        say "no /usr/bin/python3: $M's tree is left as it is"
        return 1
    fi
    ( cd / && exec /usr/bin/python3 -I -S -c "$(tree_walk_script)" "${TREE:?}" "$@" )
}

# Writes CONTENT as the tree's file REL with MODE (octal), in place of whatever stands there.
write_tree_file() {   # relative path, mode, content
    [[ $2 =~ ^0?[0-7]{3}$ ]] || return 1
    printf '%s' "$3" | tree_walk write "$1" "$2"
}

# Makes the tree's REL a symbolic link to TARGET, in place of whatever stands there.
link_tree_file() { tree_walk link "$1" "$2"; }   # relative path, link target

# Makes the tree's folder REL with MODE unless a folder (no link) stands there.
make_tree_dir() { tree_walk mkdir "$1" "$2"; }   # relative path, mode

# Prints the tree's regular file REL (at most 1 MiB); status 1 for anything else.
read_tree_file() { tree_walk read "$1"; }   # relative path

# Empties the tree's folder REL, never leaving the folder nor its file system.
empty_tree_dir() {   # relative path
    tree_walk empty "$1"
    return 0
}

# A scratch file of the helper's own. Never in /tmp: the machine binds the host's /tmp, and its
# root could swap the file for a link between its making and its use.
run_tmp() { mkdir -p "${RUN_DIR:?}" && chmod 0700 "$RUN_DIR" && mktemp "$RUN_DIR/tmp.XXXXXX"; }

# ---------------------------------------------------------------------------------------------
# Settings, import, removal.

settings_text() {
    cat <<EOF
# Written by Velk Tessaren (tessaren-workspace $HELPER_VERSION). Edits are overwritten.
[Exec]
Boot=yes
PrivateUsers=no
LinkJournal=no
ResolvConf=bind-stub

[Files]
TemporaryFileSystem=/tmp:mode=1777,size=25%
Bind=$HOST_VIEWS/home:/mnt/host/home
Bind=$HOST_VIEWS/tmp:/mnt/host/tmp
Bind=$EDITOR_DIR:/run/velk-editor
BindReadOnly=/usr:/mnt/host/usr
BindReadOnly=/opt:/mnt/host/opt

[Network]
Private=no
VirtualEthernet=no
EOF
}

write_settings() {
    local tmp
    mkdir -p "${SETTINGS%/*}" || return 1
    tmp=$(mktemp "${SETTINGS%/*}/.Velk-Workspace.nspawn.XXXXXX") || return 1
    settings_text >"$tmp" && chmod 0644 "$tmp" && mv -f "$tmp" "$SETTINGS"
}

# Settings an older helper wrote (they shared the host's folders as they are) are replaced at the
# next boot.
settings_current() { [[ -f $SETTINGS && $(<"$SETTINGS") == "$(settings_text)" ]]; }

is_subvolume() {
    [[ $(stat -f -c %T "$1" 2>/dev/null) == btrfs ]] && command -v btrfs >/dev/null 2>&1 &&
        btrfs subvolume show "$1" >/dev/null 2>&1
}

# ---------------------------------------------------------------------------------------------
# What the helper may delete: only its own entries directly in the machines pool (the tree, the
# raw image, the import's work folder), never the pool, never a path that leaves it, and never a
# tree that a live machine or a mount uses. On a host with one file system a bind mount (the
# machine binds the host's /home and /tmp) looks like the same device to rm --one-file-system,
# so mounts are looked for, in every mount namespace this helper can see, before anything goes.

pool_entry_name_ok() { [[ $1 == "$M" || $1 == ".$M.importing" || $1 == "$M.raw" ]]; }

# Prints the canonical path of an entry the helper may remove, unpack over or move into place;
# anything else is refused with a line on standard error and status 1.
pool_entry() {
    local path=${1-} pool parent name
    if [[ -z $path ]]; then
        say "refusing to remove an empty path"
        return 1
    fi
    if [[ $path != /* ]]; then
        say "refusing to remove '$path': not an absolute path"
        return 1
    fi
    if [[ $path == *[[:cntrl:]]* || ${#path} -ge 4096 ]]; then
        say "refusing to remove '$path': not a usable path"
        return 1
    fi
    path=$(printf '%s' "$path" | tr -s /)
    while [[ $path == */ && $path != / ]]; do path=${path%/}; done
    case /$path/ in
        */../*|*/./*)
            say "refusing to remove '$path': a path with . or .. in it"
            return 1
            ;;
    esac
    if [[ $path == / ]]; then
        say "refusing to remove '/': the host's root"
        return 1
    fi
    if [[ $path =~ ^/[^/]+$ ]]; then
        say "refusing to remove '$path': a top-level host folder"
        return 1
    fi
    if ! pool=$(realpath -e -- "${POOL:?}" 2>/dev/null) || [[ $pool == / || $pool =~ ^/[^/]+$ ]]; then
        say "refusing to remove '$path': the machines pool ${POOL} is not usable"
        return 1
    fi
    if [[ $(realpath -m -- "$path") == "$pool" ]]; then
        say "refusing to remove '$path': the machines pool itself"
        return 1
    fi
    name=${path##*/}
    if ! parent=$(realpath -e -- "${path%/*}" 2>/dev/null) || [[ $parent != "$pool" ]]; then
        say "refusing to remove '$path': not in the machines pool $pool"
        return 1
    fi
    if ! pool_entry_name_ok "$name"; then
        say "refusing to remove '$path': '$name' is none of $M's entries"
        return 1
    fi
    if [[ -L $pool/$name ]]; then
        say "refusing to remove '$path': a symbolic link (to $(readlink -- "$pool/$name"))"
        return 1
    fi
    printf '%s\n' "$pool/$name"
}

# Decodes the octal escapes (\040 and the like) of a mountinfo field.
MOUNTINFO_AWK='
function unescape(s,   out, i, c) {
    out = ""
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\" && substr(s, i + 1, 3) ~ /^[0-7][0-7][0-7]$/) {
            out = out sprintf("%c", (substr(s, i + 1, 1) * 64) + (substr(s, i + 2, 1) * 8) + substr(s, i + 3, 1))
            i += 3
        } else {
            out = out c
        }
    }
    return out
}
{ mp = unescape($5); if (mp == t || index(mp, t "/") == 1) { print mp; exit } }'

# Succeeds, naming the use on standard error, when the canonical path $1 is in use: a mount at or
# below it in this helper's mount namespace or in another namespace whose processes share the
# host's root (the machine leader's sees the tree as its root), or a process whose root it is.
entry_in_use() {
    local target=$1 id line pid mp root_id ns seen=" "
    id=$(stat -L -c '%d:%i' -- "$target" 2>/dev/null) || return 1
    root_id=$(stat -L -c '%d:%i' / 2>/dev/null)
    mp=$(awk -v t="$target" "$MOUNTINFO_AWK" /proc/self/mountinfo 2>/dev/null)
    if [[ -n $mp ]]; then
        say "refusing to remove '$target': $mp is mounted"
        return 0
    fi
    # Every process's root, and the first process of every other mount namespace.
    while read -r line pid; do
        pid=${pid#/proc/}
        pid=${pid%/root}
        if [[ $line == "$id" ]]; then
            say "refusing to remove '$target': process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) runs with it as its root"
            return 0
        fi
        [[ $line == "$root_id" ]] || continue
        ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) || continue
        [[ $seen == *" $ns "* ]] && continue
        seen+="$ns "
        mp=$(awk -v t="$target" "$MOUNTINFO_AWK" "/proc/$pid/mountinfo" 2>/dev/null)
        if [[ -n $mp ]]; then
            say "refusing to remove '$target': $mp is mounted in the mount namespace of process $pid"
            return 0
        fi
    done < <(stat -L -c '%d:%i %n' /proc/[0-9]*/root 2>/dev/null)
    return 1
}

# Removes one of the helper's pool entries; refuses (status 1, the reason on standard error)
# anything pool_entry refuses, the machine's tree or image while the machine lives, and an entry
# in use.
remove_pool_entry() {
    local real
    real=$(pool_entry "${1-}") || return 1
    [[ -e $real || -L $real ]] || return 0
    if [[ ${real##*/} != ".$M.importing" ]] && machine_alive; then
        say "refusing to remove '$real': $M is running"
        return 1
    fi
    entry_in_use "$real" && return 1
    if [[ -d $real ]] && is_subvolume "$real" && btrfs -q subvolume delete "$real" >/dev/null 2>&1; then
        return 0
    fi
    rm -rf --one-file-system -- "${real:?}"
}

# gzip-compressed images (the golden image) and plain tar archives (our own --export) both import.
import_tar() {
    local tar=$1 target err magic z=
    mkdir -p "${POOL:?}" && chmod 0700 "$POOL" || return 1
    target=$(pool_entry "$POOL/.$M.importing") || return 1
    remove_pool_entry "$target" || return 1
    if [[ $(stat -f -c %T "$POOL") == btrfs ]] && command -v btrfs >/dev/null 2>&1; then
        btrfs -q subvolume create "$target" >/dev/null 2>&1 || mkdir "$target" || return 1
    else
        mkdir "$target" || return 1
    fi
    err=$(run_tmp) || return 1
    magic=$(as_caller head -c 2 -- "$tar" 2>/dev/null | od -An -tx1 | tr -d ' \n')
    [[ $magic == 1f8b ]] && z=z
    as_caller cat -- "$tar" |
        tar --numeric-owner --xattrs --xattrs-include='*' -xp${z}f - -C "$target" 2>"$err"
    local st=("${PIPESTATUS[@]}")
    if ((st[0] != 0 || st[1] != 0)); then
        tail -n 3 "$err" >&2
        rm -f "$err"
        remove_pool_entry "$target"
        return 1
    fi
    rm -f "$err"
    if ! pool_entry "$TREE" >/dev/null || [[ -e $TREE || -L $TREE ]] || ! mv -T "$target" "$TREE"; then
        remove_pool_entry "$target"
        return 1
    fi
    if command -v selinuxenabled >/dev/null 2>&1 && selinuxenabled && command -v restorecon >/dev/null 2>&1; then
        restorecon -R "$TREE" >/dev/null 2>&1
    fi
    image_present
}

# ---------------------------------------------------------------------------------------------
# Host settings and image patches.

keep_from_needrestart() {
    host_changes && [[ -d /etc/needrestart ]] || return 0
    local new=$NEEDRESTART_CONF.new
    mkdir -p /etc/needrestart/conf.d || return 0
    cat >"$new" <<'EOF' || return 0
# Written by Velk Tessaren (tessaren-workspace). needrestart must never restart the workspace
# machine after a package upgrade: that would stop the workspace and every AI agent running in
# it. The machine runs as the unit systemd-nspawn@Velk-Workspace.service, which needrestart's
# container check does not recognise; Velk Tessaren restarts the workspace itself when the
# user asks.
$nrconf{override_rc}{qr(^systemd-nspawn\@Velk-Workspace\.service$)} = 0;
$nrconf{override_cont}{qr(^Velk-Workspace$)} = 0;

# needrestart's own notification after package runs is off: Velk Tessaren shows its own notice
# of what needs a restart.
$nrconf{sendnotify} = 0;
EOF
    if cmp -s "$new" "$NEEDRESTART_CONF"; then
        rm -f "$new"
    else
        chmod 0644 "$new" && mv -f "$new" "$NEEDRESTART_CONF"
    fi
}

# The machine's id is made its own once per tree (the image ships one id for every copy): etc's
# machine-id, D-Bus's link to it, and the record in the velk state folder that it was done.
unique_machine_id() {
    local id
    id=$(tr -d '-' </proc/sys/kernel/random/uuid 2>/dev/null)
    [[ $id =~ ^[0-9a-f]{32}$ ]] || return 0
    tree_walk machine-id "$id"
    return 0
}

clear_image_journal() { empty_tree_dir var/log/journal; }

host_short_name() {
    local name
    name=$(hostname -s 2>/dev/null) || name=$(hostname 2>/dev/null) || return 1
    [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9-]{0,62}$ ]] || return 1
    echo "$name"
}

# etc/hostname names the host, and etc/hosts' 127.0.1.1 line names it (the walk's hostname step);
# a running machine's own host name follows.
sync_hostname() {   # [leader]
    local name current
    name=$(host_short_name) || return 0
    tree_walk hostname "$name"
    if [[ -n ${1-} ]] && host_changes; then
        current=$(nsenter -t "$1" -u hostname 2>/dev/null)
        [[ $current == "$name" ]] || nsenter -t "$1" -u hostname "$name" >/dev/null 2>&1
    fi
    return 0
}

nft_ruleset() {   # 1: with the rule for every listener of a machine
    printf 'table inet %s {\n\tchain input {\n' "$NFT_TABLE"
    printf '\t\ttype filter hook input priority -5; policy accept;\n'
    printf '\t\tiifname "lo" accept\n'
    printf '\t\tct state established,related accept\n'
    printf '\t\ttcp dport { %s } drop\n' "$PROTECT_PORTS"
    [[ $1 == 1 ]] && printf '\t\tsocket cgroupv2 level 1 "machine.slice" ct state new drop\n'
    printf '\t}\n}\n'
}

protect_lan() {
    host_changes || return 0
    if command -v nft >/dev/null 2>&1; then
        local with
        for with in 1 0; do
            nft delete table inet "$NFT_TABLE" >/dev/null 2>&1
            nft_ruleset "$with" | nft -f - >/dev/null 2>&1 && return 0
        done
        nft delete table inet "$NFT_TABLE" >/dev/null 2>&1
        return 0
    fi
    command -v iptables >/dev/null 2>&1 || return 0
    local ipt
    for ipt in iptables ip6tables; do
        command -v "$ipt" >/dev/null 2>&1 || continue
        "$ipt" -N "$IPT_CHAIN" >/dev/null 2>&1
        "$ipt" -F "$IPT_CHAIN" >/dev/null 2>&1
        "$ipt" -A "$IPT_CHAIN" -i lo -j RETURN >/dev/null 2>&1
        "$ipt" -A "$IPT_CHAIN" -m conntrack --ctstate ESTABLISHED,RELATED -j RETURN >/dev/null 2>&1
        "$ipt" -A "$IPT_CHAIN" -p tcp -m multiport --dports "${PROTECT_PORTS// /}" -j DROP >/dev/null 2>&1
        "$ipt" -C INPUT -j "$IPT_CHAIN" >/dev/null 2>&1 || "$ipt" -I INPUT 1 -j "$IPT_CHAIN" >/dev/null 2>&1
    done
    return 0
}

# The profile lets bwrap, and only the root-owned copies of it, make the user namespace its
# sandbox needs; what it runs is stacked under a profile that denies every capability.
bwrap_profile() {
    echo "# Written by Velk Tessaren (tessaren-workspace). Edits are overwritten; removed on uninstall."
    echo "abi <abi/4.0>,"
    echo "include <tunables/global>"
    echo
    profile_block "velk_bwrap /{usr/bin/bwrap,bin/bwrap}" "allow capability" "allow file rwlkm /{**,}" \
        "allow unix" "allow dbus" "allow network" "allow mount" "allow umount" "allow remount" "allow pivot_root" \
        "allow userns" "allow signal" "allow mqueue" "allow ptrace" "allow pix /** -> &velk_bwrap//&velk_unpriv_bwrap"
    echo
    profile_block velk_unpriv_bwrap "allow file rwlkm /{**,}" "allow unix" "allow dbus" "allow network" \
        "allow mount" "allow umount" "allow remount" "allow pivot_root" "allow signal" "allow mqueue" "allow ptrace" \
        "allow pix /** -> &velk_unpriv_bwrap" "audit deny capability" "audit deny userns"
}

# One AppArmor profile: its name (with what it attaches to), then its rules.
profile_block() {
    local head=$1 r
    shift
    echo "profile $head flags=(attach_disconnected,mediate_deleted) {"
    for r in "$@"; do
        echo "  $r,"
    done
    echo "}"
}

allow_bwrap_userns() {
    host_changes || return 0
    [[ $(cat /proc/sys/kernel/apparmor_restrict_unprivileged_userns 2>/dev/null) == 1 ]] || return 0
    command -v apparmor_parser >/dev/null 2>&1 || return 0
    local want
    want=$(bwrap_profile)
    if [[ $(cat "$BWRAP_PROFILE" 2>/dev/null) == "$want" ]] &&
        grep -q '^velk_bwrap ' /sys/kernel/security/apparmor/profiles 2>/dev/null; then
        return 0
    fi
    if ! { mkdir -p /etc/apparmor.d && printf '%s\n' "$want" >"$BWRAP_PROFILE" &&
        apparmor_parser -r "$BWRAP_PROFILE" >/dev/null 2>&1; }; then
        say "could not load $BWRAP_PROFILE (Codex's sandbox stays off)"
    fi
    return 0
}

# The capabilities of the machine's leader's bounding set, as setpriv lists them.
machine_bounding_set() {   # leader
    local hex i list=-all
    hex=$(awk '$1 == "CapBnd:" { print $2 }' "/proc/$1/status" 2>/dev/null)
    [[ $hex =~ ^[0-9a-f]{1,16}$ ]] || return 1
    for ((i = 0; i < 64; i++)); do
        if (((16#$hex >> i) & 1)); then list+=",+cap_$i"; fi
    done
    printf '%s\n' "$list"
}

# Runs a program in the machine's namespaces (nsenter -t <leader> and the options given) with no
# capability the machine's own root lacks, and in the machine's control group (whose device rules
# keep the host's disks from it): the program comes from the machine's tree, which its root
# controls, and with the helper's full set it could do what nspawn keeps from the machine (load a
# kernel module, say).
enter_machine() {   # leader, nsenter options and command...
    local l=$1 caps
    shift
    caps=$(machine_bounding_set "$l") || return 1
    (
        join_machine_cgroup "$l"
        exec setpriv --bounding-set "$caps" -- nsenter -t "$l" "$@"
    )
}

# The machine shares the host's /home and /tmp through id-mapped views of them. Without a user
# namespace the machine's root is the host's root, and a set-user-ID file it left in a shared
# folder would run as root on the host. Through a view, what the machine's root creates belongs to
# nobody (65534) on the host, it cannot give a file to the host's root, and what the host's root
# owns is read-only to it (the kernel refuses writes to an inode whose owner the view does not
# map); every other id, the work user's and the desktop user's included, is the same on both
# sides. The machine's own tree is not a view: apt and dpkg there work as on any system. The views
# are made (once per host boot) before the machine starts, and nspawn binds them.
idmap_view_script() {
    cat <<'PY'
import ctypes, os, subprocess, sys

# The same numbers on every architecture (the unified range from 424 up).
OPEN_TREE, MOVE_MOUNT, MOUNT_SETATTR = 428, 429, 442
OPEN_TREE_CLONE, O_CLOEXEC, AT_RECURSIVE, AT_EMPTY_PATH = 1, 0o2000000, 0x8000, 0x1000
ATTR_NOSUID, ATTR_NODEV, ATTR_IDMAP = 0x2, 0x4, 0x100000
MS_PRIVATE = 0x40000
MOVE_MOUNT_F_EMPTY_PATH = 0x4
# Each line: an owner as it is on disk, the same owner as the machine sees it, how many ids.
MAP = "65534 0 1\n1 1 65533\n65535 65535 4294901759\n"

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


def fail(what):
    sys.exit(f"{what}: {os.strerror(ctypes.get_errno())}")


source, view = sys.argv[1], sys.argv[2]
# The mapping lives in a user namespace, which a mount holds on to once made with it.
holder = subprocess.Popen(["unshare", "--user", "--", "sh", "-c", "echo ready; read line"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
try:
    if holder.stdout.readline() != b"ready\n":
        sys.exit("unshare --user did not start")
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{holder.pid}/{name}", "w") as f:
            f.write(MAP)
    userns = os.open(f"/proc/{holder.pid}/ns/user", os.O_RDONLY | os.O_CLOEXEC)
finally:
    holder.stdin.close()
    holder.wait()
# The folders mounted below the source come along where their file systems allow id-mapped
# mounts; where one does not, only the source itself is shared.
for flags in (AT_RECURSIVE, 0):
    tree = libc.syscall(OPEN_TREE, -100, source.encode(), OPEN_TREE_CLONE | O_CLOEXEC | flags)
    if tree < 0:
        fail(f"open_tree {source}")
    # Private: a copy keeps the source's peer group, and a mount made under the host's folder later
    # would reach the view (and the machine) without the id mapping.
    attr = MountAttr(ATTR_IDMAP | ATTR_NOSUID | ATTR_NODEV, 0, MS_PRIVATE, userns)
    if libc.syscall(MOUNT_SETATTR, tree, b"", AT_EMPTY_PATH | flags, ctypes.byref(attr), ctypes.sizeof(attr)) == 0:
        break
    error = ctypes.get_errno()
    os.close(tree)
    if not flags:
        ctypes.set_errno(error)
        fail(f"an id-mapped view of {source}")
if libc.syscall(MOVE_MOUNT, tree, b"", -100, view.encode(), MOVE_MOUNT_F_EMPTY_PATH) != 0:
    fail(f"mount the view of {source}")
PY
}

host_view_ready() { findmnt -rn -M "$1" -o OPTIONS 2>/dev/null | tr , '\n' | grep -qx idmapped; }

# Makes the views; a folder whose view cannot be made is not shared (its empty mount point stands
# in), never shared as it is.
share_host_folders() {
    local name view err
    mkdir -p "$HOST_VIEWS" && chmod 0700 "$RUN_DIR" "$HOST_VIEWS" || return 1
    for name in home tmp; do
        view=$HOST_VIEWS/$name
        if host_view_ready "$view"; then
            # A view an older helper made still shares the source's mount events: a mount made
            # under the host's folder since would reach the machine without the id mapping.
            mount --make-rprivate -- "$view" 2>/dev/null
            continue
        fi
        mkdir -p "$view" && chmod 0755 "$view" || return 1
        if ! err=$(python3 -c "$(idmap_view_script)" "/$name" "$view" 2>&1); then
            say "the host's /$name is not shared with $M: ${err##*$'\n'}"
        fi
    done
    return 0
}

# The editor's socket folder: root's, made here and never followed through a link. The machine's
# root decides who may enter the folder it makes inside for code-server; nothing of the host is in it.
share_editor_folder() {
    if [[ -L $EDITOR_DIR || ( -e $EDITOR_DIR && ! -d $EDITOR_DIR ) ]]; then
        say "$EDITOR_DIR is not a folder"
        return 1
    fi
    mkdir -p -- "$EDITOR_DIR" && chown -h 0:0 -- "$EDITOR_DIR" && chmod 0755 -- "$EDITOR_DIR"
}

# With the machine gone, nothing needs the views.
unshare_host_folders() {
    local name
    for name in home tmp; do
        host_view_ready "$HOST_VIEWS/$name" && umount -- "$HOST_VIEWS/$name" 2>/dev/null
        rmdir -- "$HOST_VIEWS/$name" 2>/dev/null
    done
    rmdir -- "$HOST_VIEWS" 2>/dev/null
    # The machine is gone: what its code-server left in the editor's folder goes too.
    [[ -d $EDITOR_DIR && ! -L $EDITOR_DIR ]] && rm -rf --one-file-system -- "$EDITOR_DIR"
    return 0
}

# The host's /home and /tmp appear in the machine without set-user-ID programs or device files.
secure_host_binds() {   # leader
    local m
    for m in /mnt/host/home /mnt/host/tmp; do
        enter_machine "$1" -m -- mount -o remount,bind,nosuid,nodev "$m" >/dev/null 2>&1
    done
    return 0
}

swfix_script() {
    cat <<'PY'
import sys

ANCHOR = (
    "\t\tconst parentClients = await getOuterIframeClient(webviewId);\n"
    "\t\tif (!parentClients.length) {\n"
    "\t\t\tconsole.log('Could not find parent client for request');\n"
    "\t\t\treturn notFound();\n"
    "\t\t}\n"
    "\n"
    "\t\tfor (const parentClient of parentClients) {\n"
    "\t\t\tparentClient.postMessage({\n"
    "\t\t\t\tchannel: 'load-resource',\n"
)
BLOCK = """\t\t\t// TESSAREN-SWFIX2: WebKit finds no parent client; load from code-server directly.
\t\t\ttry {
\t\t\t\tconst scheme = requestUrlComponents.scheme;
\t\t\t\tif (scheme === 'vscode-remote' || scheme === 'file') {
\t\t\t\t\tconst own = self.location.pathname;
\t\t\t\t\tconst cut = own.indexOf('/static/');
\t\t\t\t\tconst base = cut >= 0 ? own.slice(0, cut) : '';
\t\t\t\t\tconst direct = new URL(base + '/vscode-remote-resource', self.location.origin);
\t\t\t\t\tdirect.searchParams.set('path', decodeURIComponent(requestUrlComponents.path));
\t\t\t\t\tconst headers = {};
\t\t\t\t\tconst range = event.request.headers.get('range');
\t\t\t\t\tif (range) {
\t\t\t\t\t\theaders['range'] = range;
\t\t\t\t\t}
\t\t\t\t\tconst res = await fetch(direct.toString(), { credentials: 'same-origin', headers });
\t\t\t\t\tif (res.status !== 200 && res.status !== 206) {
\t\t\t\t\t\treturn notFound();
\t\t\t\t\t}
\t\t\t\t\tconst out = new Headers(res.headers);
\t\t\t\t\tout.set('Access-Control-Allow-Origin', '*');
\t\t\t\t\tout.set('Cross-Origin-Resource-Policy', 'cross-origin');
\t\t\t\t\treturn new Response(res.body, { status: res.status, headers: out });
\t\t\t\t}
\t\t\t} catch (e) {
\t\t\t\tconsole.log('TESSAREN-SWFIX2 direct load failed', e);
\t\t\t}
"""

path = sys.argv[1] + "/service-worker.js"
with open(path, encoding="utf-8") as f:
    text = f.read()
if "TESSAREN-SWFIX2" in text:
    print("TESSAREN-SWFIX2 already applied")
    sys.exit(0)
at = text.find(ANCHOR)
if at < 0:
    sys.exit("service-worker.js shape changed; fix not applied")
split = at + len(ANCHOR.split("\n", 2)[0]) + 1 + len(ANCHOR.split("\n", 2)[1]) + 1
text = text[:split] + BLOCK + text[split:]
with open(path, "w", encoding="utf-8") as f:
    f.write(text)
print("TESSAREN-SWFIX2 applied")
PY
}

extpath_script() {
    cat <<'PY'
import os
import re
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else "/usr/lib/code-server/lib/vscode/out/vs"
FILES = ["code/browser/workbench/workbench.js", "workbench/workbench.web.main.internal.js"]
PATTERN = re.compile(
    r'(\.replace\("\{\{host\}\}",window\.location\.host\);)([\w$]+)=([\w$]+)'
    r'\.parse\(new URL\(([\w$]+),window\.location\.href\)\.toString\(\)\)'
)

def fix(m):
    host, target, uri, addr = m.group(1), m.group(2), m.group(3), m.group(4)
    fn = ('((l,t)=>/*TESSAREN-EXTPATH*/t.with({path:t.path.replace(/\\/$/,"")+(l.path||"/"),'
          'query:l.query,fragment:l.fragment}))')
    return (host + target + "=" + fn + "(" + target + "," + uri
            + ".parse(new URL(" + addr + ",window.location.href).toString()))")

done = 0
for rel in FILES:
    path = os.path.join(ROOT, rel)
    if not os.path.isfile(path):
        continue
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if "TESSAREN-EXTPATH" in text:
        done += 1
        continue
    new, n = PATTERN.subn(fix, text, count=1)
    if n:
        with open(path, "w", encoding="utf-8") as f:
            f.write(new)
        done += 1
if not done:
    sys.exit("resolveExternalUri shape changed; link path fix not applied")
print("TESSAREN-EXTPATH applied to %d file(s)" % done)
PY
}

# Runs a patch script with python3 inside the machine; on failure reports $2 and the last line.
run_machine_patch() {   # leader, failure text, script function, args...
    local l=$1 what=$2 script=$3 err
    shift 3
    err=$(run_tmp) || return 0
    if ! $script | enter_machine "$l" -a python3 - "$@" >/dev/null 2>"$err"; then
        say "$what: $(tail -n 1 "$err")"
    fi
    rm -f "$err"
    return 0
}

patch_webviews() {   # leader
    local dir
    dir=$(enter_machine "$1" -a sh -c "ls -d $CODE_SERVER_VSCODE/workbench/contrib/webview/browser/pre 2>/dev/null" | head -n 1)
    [[ -n $dir ]] || return 0
    run_machine_patch "$1" "webview fix not applied" swfix_script "$dir"
}

patch_external_links() {   # leader
    run_machine_patch "$1" "link path fix not applied" extpath_script "$CODE_SERVER_VSCODE"
}

# ---------------------------------------------------------------------------------------------
# Life cycle.

# The host's cgroup v2 hierarchy (on a hybrid host, its "unified" part).
cgroup2_root() {
    local d
    for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
        [[ $(stat -f -c %T "$d" 2>/dev/null) == cgroup2fs ]] && { echo "$d"; return 0; }
    done
    return 1
}

# Everything started through -d is counted as the machine's and stopped with it.
join_machine_cgroup() {   # leader
    local cg root dir
    cg=$(sed -n 's/^0:://p' "/proc/$1/cgroup" 2>/dev/null)
    [[ $cg == /machine.slice/* && $cg != *..* ]] || return 0
    root=$(cgroup2_root) || return 0
    dir=$root${cg%/*}/tessaren-exec
    mkdir -p "$dir" 2>/dev/null && echo "$BASHPID" >"$dir/cgroup.procs" 2>/dev/null
    return 0
}

after_boot() {   # leader
    local l=$1
    secure_host_binds "$l"
    timeout 30 bash -c "$(declare -f machine_bounding_set join_machine_cgroup cgroup2_root enter_machine); enter_machine \"\$@\"" \
        enter_machine "$l" -a systemctl is-system-running --wait >/dev/null 2>&1
    protect_lan
    allow_bwrap_userns
    sync_hostname "$l"
    patch_webviews "$l"
    patch_external_links "$l"
}

start_machine() {
    ready && return 0
    machine_lock || die "$M is busy with another tessaren-workspace run"
    boot_machine
    machine_unlock
}

boot_machine() {
    ready && return 0
    image_present || die "There is no distribution with the supplied name. ($M is not imported)"
    settings_current || write_settings || die "could not write $SETTINGS"
    share_host_folders || die "could not prepare the host folders $M shares"
    share_editor_folder || die "could not prepare the editor's socket folder $M shares"
    keep_from_needrestart
    unique_machine_id
    sync_hostname
    sctl reset-failed "$UNIT" >/dev/null 2>&1
    if ! mctl start "$M" >/dev/null 2>&1 && ! sctl start "$UNIT" >/dev/null 2>&1; then
        die "machinectl start $M failed"
    fi
    local i
    for ((i = 0; i < 120; i++)); do
        if ready; then
            after_boot "$(leader)"
            return 0
        fi
        sleep 0.25
    done
    die "$M did not boot within 30 s"
}

wait_gone() {
    local i
    for ((i = 0; i < 40; i++)); do
        running || return 0
        sleep 0.25
    done
    ! running
}

# After a stop: nspawn (or the unit) winding down after its leader is gone.
wait_dead() {
    local i
    for ((i = 0; i < 40; i++)); do
        machine_alive || return 0
        sleep 0.25
    done
    ! machine_alive
}

stop_machine() {
    if ! running; then
        sctl reset-failed "$UNIT" >/dev/null 2>&1
        return 0
    fi
    mctl poweroff "$M" >/dev/null 2>&1
    wait_gone && return 0
    mctl terminate "$M" >/dev/null 2>&1
    wait_gone && return 0
    sctl kill -s KILL "$UNIT" >/dev/null 2>&1
    wait_gone
    sctl reset-failed "$UNIT" >/dev/null 2>&1
    ! running
}

exec_in() {   # user, command words...
    local user=$1 l entry uid gid home path
    shift
    (($#)) || set -- bash -l
    if [[ $1 == wslinfo ]]; then
        echo mirrored
        exit 0
    fi
    valid_user "$user" || die "user '$user' does not exist in $M"
    # The program runs commands in the machine as its work user or as root, nothing else.
    [[ $user == velk || $user == root ]] || die "refusing user '$user' (commands run in $M as velk or root only)"
    start_machine
    l=$(leader)
    [[ -n $l ]] || die "$M did not boot within 30 s"
    # The machine's password file, never through a link its root planted (one under /proc/<leader>/root
    # would be followed from the host's root).
    entry=$({ if [[ -d $TREE ]]; then read_tree_file etc/passwd; else enter_machine "$l" -a cat /etc/passwd; fi; } 2>/dev/null |
        awk -F: -v u="$user" '$1 == u { print $3 ":" $4 ":" $6; exit }')
    IFS=: read -r uid gid home <<<"$entry"
    [[ ${uid-} =~ ^[0-9]+$ && ${gid-} =~ ^[0-9]+$ ]] || die "user '$user' does not exist in $M"
    valid_path "${home:-/}" || home=/
    if [[ $user == root ]]; then
        path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    else
        path=$home/.local/bin:$home/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin
    fi
    join_machine_cgroup "$l"
    local ids=() caps
    [[ $user == root ]] || ids=(-S "$uid" -G "$gid")
    caps=$(machine_bounding_set "$l") || die "cannot read what $M's root may do"
    exec setpriv --bounding-set "$caps" -- nsenter -t "$l" -a "${ids[@]}" /usr/bin/env -i \
        HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash PATH="$path" \
        TERM="${TERM:-xterm-256color}" LANG=C.UTF-8 LC_ALL=C.UTF-8 \
        TESSAREN_HOST=linux WSL_DISTRO_NAME="$M" \
        /bin/sh -c 'cd "$HOME" 2>/dev/null || cd /; exec "$@"' sh "$@"
}

# ---------------------------------------------------------------------------------------------
# Sub-commands.

cmd_status() {
    have_runtime || die "systemd-container (machinectl, systemd-nspawn) is not installed"
    if running; then
        protect_lan
        allow_bwrap_userns
        # Commands entered into a machine that is still starting would run half outside it.
        if ready; then
            local l
            l=$(leader)
            secure_host_binds "$l"
            sync_hostname "$l"
            patch_webviews "$l"
            patch_external_links "$l"
        fi
    fi
    echo "Default Version: 2"
    echo "Runtime: systemd-nspawn on $(uname -sr) (Velk Tessaren Linux host)"
}

cmd_version() {
    have_runtime || die "systemd-container is not installed"
    echo "WSL version: 2.0.0-nspawn"
    echo "Kernel version: $(uname -r)"
    echo "systemd: $(systemctl --version 2>/dev/null | head -n 1)"
}

cmd_list() {
    local mode=verbose
    while (($#)); do
        case $1 in
            -q|--quiet) [[ $mode == running ]] || mode=quiet ;;
            --running) mode=running ;;
            -v|--verbose) mode=verbose ;;
        esac
        shift
    done
    case $mode in
        quiet) image_present && echo "$M" ;;
        running) running && echo "$M" ;;
        verbose)
            echo "  NAME              STATE           VERSION"
            if image_present; then
                local state=Stopped
                running && state=Running
                printf '* %-17s %-15s %s\n' "$M" "$state" 2
            fi
            ;;
    esac
    exit 0
}

cmd_import() {   # NAME DIR TAR [anything]
    check_name "${1-}"
    machine_lock || die "$M is busy with another tessaren-workspace run"
    local tar=${3-}
    if ! valid_path "$tar" || ! as_caller test -f "$tar" 2>/dev/null; then
        die "tarball not found: $tar"
    fi
    have_runtime || die "systemd-container is not installed"
    image_present && die "A distribution with the supplied name already exists."
    write_settings || die "import failed"
    import_tar "$tar" || die "import failed"
    clear_image_journal
    unique_machine_id
    sync_hostname
    echo "The operation completed successfully."
}

cmd_export() {   # NAME FILE
    check_name "${1-}"
    local file=$2 format=uncompressed
    valid_path "$file" || die "invalid file name: $file"
    case $file in
        *.gz|*.tgz) format=gzip ;; *.xz) format=xz ;; *.bz2) format=bzip2 ;;
    esac
    # The archive holds the whole workspace, its keys and tokens included: only its owner reads it.
    mctl export-tar --format="$format" "$M" | as_caller sh -c 'umask 077; exec cat >"$1"' sh "$file"
    local st=("${PIPESTATUS[@]}")
    if ((st[0] != 0 || st[1] != 0)); then
        ((st[1] == 0)) && as_caller rm -f -- "$file" 2>/dev/null
        ((st[1] != 0)) && exit "${st[1]}"
        exit "${st[0]}"
    fi
    exit 0
}

cmd_unregister() {
    check_name "${1-}"
    machine_lock || die "$M is busy with another tessaren-workspace run"
    stop_machine || die "could not stop $M"
    # Never the tree of a machine that still runs from it, however the stop went.
    wait_dead || die "not removing $TREE: $M is still running"
    if image_present; then
        if ! mctl remove "$M" >/dev/null 2>&1; then
            machine_alive && die "not removing $TREE: $M is still running"
            remove_pool_entry "$TREE" || die "could not remove $TREE"
            remove_pool_entry "$POOL/$M.raw" || die "could not remove $POOL/$M.raw"
        fi
    fi
    image_present && die "could not remove $TREE"
    rm -f -- "${SETTINGS:?}"
    host_changes && command -v nft >/dev/null 2>&1 && nft delete table inet "$NFT_TABLE" >/dev/null 2>&1
    host_changes && unshare_host_folders
    echo "Unregistering. The operation completed successfully."
}

cmd_distribution() {   # NAME [options] [command words]
    check_name "${1-}"
    shift
    local user=velk
    while (($#)); do
        case $1 in
            -u|--user) user=$2; shift 2 ;;
            --cd) : "$2"; shift 2 ;;
            -e|--exec|--) shift; break ;;
            *) break ;;
        esac
    done
    exec_in "$user" "$@"
}

# The machine follows the computer's time zone (the host set-up's root step asks for it): the
# zone's name in etc/timezone and etc/localtime a link to its file, both written into the tree by
# the tree walk, which never follows a link out of it.
cmd_set_timezone() {   # ZONE
    local zone=${1-}
    [[ $zone =~ ^[A-Za-z0-9_+-]+(/[A-Za-z0-9_+-]+)*$ && ${#zone} -lt 256 ]] || die "not a time zone: $zone"
    [[ -d $TREE && ! -L $TREE ]] || die "There is no distribution with the supplied name. ($M is not imported)"
    tree_walk timezone "$zone"
    case $? in
        0) echo "$M follows $zone" ;;
        3) echo "$M already follows $zone" ;;
        4) die "$M knows no time zone $zone" ;;
        *) die "could not set the time zone of $M" ;;
    esac
    exit 0
}

# ---------------------------------------------------------------------------------------------
# Compressed swap, out-of-memory protection, listening sockets.

zram_unit_text() {
    cat <<EOF
[Unit]
Description=Velk Tessaren: compressed swap in memory (zram)
Documentation=https://docs.velk.dev/tessaren-desktop
DefaultDependencies=no
Before=swap.target
ConditionPathExists=$HELPER_PATH

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=$HELPER_PATH --zram-start
ExecStop=$HELPER_PATH --zram-stop

[Install]
WantedBy=swap.target
EOF
}

cmd_add_swap() {
    if [[ $(sed -n '2,$p' /proc/swaps 2>/dev/null) ]]; then
        echo "swap already active"
        exit 0
    fi
    zram_unit_text >"$ZRAM_UNIT" || die "could not start velk-tessaren-zram.service"
    if ! systemctl daemon-reload >/dev/null 2>&1 ||
        ! systemctl enable --now velk-tessaren-zram.service >/dev/null 2>&1; then
        die "could not start velk-tessaren-zram.service"
    fi
    awk 'NR > 1 && $1 ~ /^\/dev\/zram/ { printf "swap on %s: %d MB\n", $1, int($3 / 1024) }' /proc/swaps
    exit 0
}

cmd_remove_swap() {
    systemctl disable --now velk-tessaren-zram.service >/dev/null 2>&1
    rm -f "$ZRAM_UNIT"
    systemctl daemon-reload >/dev/null 2>&1
    echo "removed"
    exit 0
}

cmd_zram_start() {
    local size algo dev=
    modprobe zram >/dev/null 2>&1
    size=$(awk '$1 == "MemTotal:" { print int($2 / 2) "K" }' /proc/meminfo)
    for algo in zstd lz4 lzo-rle lzo; do
        dev=$(zramctl --find --size "$size" --algorithm "$algo" 2>/dev/null)
        [[ $dev == /dev/* ]] && break
        dev=
    done
    [[ -n $dev ]] || die "no zram device"
    if ! mkswap -q "$dev" >/dev/null 2>&1 || ! swapon -p 100 "$dev"; then
        zramctl --reset "$dev" >/dev/null 2>&1
        die "swapon $dev failed"
    fi
    echo "$dev" >"$ZRAM_RECORD"
    echo "zram swap on $dev ($size, $algo)"
    exit 0
}

cmd_zram_stop() {
    local dev
    dev=$(head -n 1 "$ZRAM_RECORD" 2>/dev/null)
    if [[ $dev =~ ^/dev/zram[0-9]+$ ]]; then
        swapoff "$dev" >/dev/null 2>&1
        zramctl --reset "$dev" >/dev/null 2>&1
        rm -f "$ZRAM_RECORD"
    fi
    exit 0
}

oom_score_for() {
    case $1 in
        velk-tessaren) echo -800 ;;
        WebKitWebProces|WebKitNetworkPr|MainThread|claude|codex|agy|kimi) echo -500 ;;
        *) return 1 ;;
    esac
}

cmd_oom_protect() {
    local pid name score owner uid
    uid=${SUDO_UID-}
    for pid in "$@"; do
        [[ $pid =~ ^[0-9]+$ && -d /proc/$pid ]] || continue
        name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
        if ! score=$(oom_score_for "$name"); then
            echo "refused $pid ($name)"
            continue
        fi
        owner=$(stat -c %u "/proc/$pid" 2>/dev/null)
        if ! [[ -n $uid && $owner == "$uid" ]] &&
            ! grep -q -e 'nspawn@Velk-Workspace' -e 'machine-Velk' "/proc/$pid/cgroup" 2>/dev/null; then
            echo "refused $pid (not yours)"
            continue
        fi
        if echo "$score" >"/proc/$pid/oom_score_adj" 2>/dev/null; then
            echo "protected $pid $name $score"
        fi
    done
    exit 0
}

cmd_listeners() {
    command -v ss >/dev/null 2>&1 || exit 0
    local port pid cg procs
    while read -r _ _ _ local_addr _ procs; do
        port=${local_addr##*:}
        [[ $port =~ ^[0-9]+$ ]] || continue
        for pid in $(grep -o 'pid=[0-9]*' <<<"$procs" | cut -d= -f2 | LC_ALL=C sort -u); do
            cg=$(sed -n 's/^0:://p' "/proc/$pid/cgroup" 2>/dev/null)
            echo "$port $pid $cg"
        done
    done < <(ss -Hltnp 2>/dev/null)
    exit 0
}

# ---------------------------------------------------------------------------------------------

main() {
    [[ $(id -u) == 0 ]] || die "must run as root (sudo -n)"
    (($#)) || die "no arguments"
    local cmd=$1
    shift
    if [[ $SCRATCH == 1 ]]; then
        case $cmd in
            --helper-version|-l|--list|--import|--unregister|-t|--terminate|--shutdown|--set-timezone) ;;
            *) die "$cmd is not available with a scratch pool" ;;
        esac
    fi
    case $cmd in
        --helper-version) echo "$HELPER_VERSION" ;;
        --status) cmd_status ;;
        --version) cmd_version ;;
        -l|--list) cmd_list "$@" ;;
        --import) cmd_import "$@" ;;
        --export) cmd_export "$@" ;;
        -t|--terminate)
            check_name "${1-}"
            machine_lock || die "$M is busy with another tessaren-workspace run"
            stop_machine || die "could not stop $M"
            ;;
        --shutdown)
            say "--shutdown stops $M only"
            machine_lock || die "$M is busy with another tessaren-workspace run"
            stop_machine
            exit
            ;;
        --unregister) cmd_unregister "$@" ;;
        -d|--distribution) cmd_distribution "$@" ;;
        --set-default-user|--set-default|-s|--set-version|--manage|--update|--install) ;;
        --add-swap) cmd_add_swap ;;
        --remove-swap) cmd_remove_swap ;;
        --zram-start) cmd_zram_start ;;
        --zram-stop) cmd_zram_stop ;;
        --oom-protect) cmd_oom_protect "$@" ;;
        --listeners) cmd_listeners ;;
        --set-timezone) cmd_set_timezone "$@" ;;
        *) die "unsupported argument: $cmd" ;;
    esac
    exit 0
}

# ---------------------------------------------------------------------------------------------
# A scratch pool for the helper's own tests: TESSAREN_SCRATCH_POOL names a folder that stands in
# for /var/lib/machines, with the machine's settings and run-time state inside it, our own machine
# layer instead of machinectl, no host setting touched and only the pool's commands offered. It is
# honoured only for root running the helper itself: sudo and pkexec set who asked (and sudo's
# rule does not pass the variable on anyway), so a desktop user can never point the helper at
# another folder. The folder must be root's own, writable by nobody else, canonical, below a
# top-level folder and carry the marker file .tessaren-scratch-pool.

use_scratch_pool() {
    local p=$1
    [[ -z ${SUDO_UID-}${SUDO_USER-}${SUDO_COMMAND-}${PKEXEC_UID-} ]] ||
        die "TESSAREN_SCRATCH_POOL is refused through sudo or pkexec"
    [[ $(id -ru) == 0 && $(id -u) == 0 ]] || die "TESSAREN_SCRATCH_POOL is only for root"
    [[ $p == /* && $p != *[[:cntrl:]]* ]] || die "scratch pool '$p' is not an absolute path"
    [[ $(realpath -e -- "$p" 2>/dev/null) == "$p" ]] || die "scratch pool '$p' is not an existing canonical path"
    [[ $p =~ ^/[^/]+/.+ && $p != /var/lib/machines ]] || die "scratch pool '$p' is a host folder"
    [[ -d $p && -O $p && $(( 8#$(stat -c %a -- "$p") & 8#022 )) == 0 ]] ||
        die "scratch pool '$p' is not a folder of root's that only root may write"
    [[ -f $p/.tessaren-scratch-pool && -O $p/.tessaren-scratch-pool ]] ||
        die "scratch pool '$p' has no .tessaren-scratch-pool marker"
    SCRATCH=1
    POOL=$p
    TREE=$POOL/$M
    RUN_DIR=$POOL/.host/run
    EDITOR_DIR=$POOL/.host/editor
    SETTINGS=$POOL/.host/nspawn/$M.nspawn
    NSM_POOL=$POOL
    NSM_RUN=$RUN_DIR/nspawn
    NSM_SLICE=/tessaren-scratch-pool.slice
}

if [[ -n ${TESSAREN_SCRATCH_POOL+set} ]]; then
    use_scratch_pool "$TESSAREN_SCRATCH_POOL"
fi

# Sourced (by the tests of its functions), it only defines them.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    main "$@"
fi
