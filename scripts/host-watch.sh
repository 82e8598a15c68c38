#!/usr/bin/env bash
# Watches the host's system folders around a test run: a run must leave /etc, /usr, /home, /root
# and /var/lib as it found them, apart from the few changes the suite makes on purpose (the
# allow-list below).
#
#   host-watch.sh record <file>    writes a manifest of those folders to <file>
#   host-watch.sh compare <file>   compares them with the manifest: one line per changed path
#                                  ("added", "removed", "changed") and exit status 1 when anything
#                                  changed, 0 when nothing did
#
# The manifest has one line per path: type, permissions, owner, size (not for folders), the target
# of a link and, for the files of /etc, their SHA-256. Keep <file> outside the watched folders.
# HOST_WATCH_ALLOW may add paths of this computer only (colon-separated), such as the files of a
# program that runs beside the tests.
set -euo pipefail
export LC_ALL=C

usage() {
    echo "usage: host-watch.sh record|compare <manifest>" >&2
    exit 2
}
(($# == 2)) || usage
mode=$1
manifest=$2
[[ $mode == record || $mode == compare ]] || usage

# The watched folders and those whose files are hashed; the tests of this script name folders of
# their own.
IFS=: read -ra wanted <<<"${HOST_WATCH_ROOTS:-/etc:/usr:/home:/root:/var/lib}"
IFS=: read -ra hashed <<<"${HOST_WATCH_HASHED:-/etc}"
roots=()
for root in "${wanted[@]}"; do
    [[ $root == /* && -d $root ]] && roots+=("$root")
done
((${#roots[@]})) || { echo "host-watch: none of the folders to watch exists" >&2; exit 2; }
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
home=${HOME:-/root}

# Changes the suite makes on purpose; each path is allowed with everything below it.
allowed=(
    # The root helper and the sudoers rule that host preparation installs for the real-machine
    # tests, and the host settings the helper writes for the machine it boots.
    /usr/libexec/velk-tessaren
    /etc/sudoers.d/velk-tessaren-user
    /etc/systemd/nspawn/Velk-Workspace.nspawn
    /etc/needrestart/conf.d/velk-tessaren.conf
    /etc/apparmor.d/velk-tessaren-bwrap
    # The test machine in the machines pool (its tree, image and import folder).
    /var/lib/machines/Velk-Workspace
    /var/lib/machines/Velk-Workspace.raw
    /var/lib/machines/.Velk-Workspace.importing
    # systemd's lock of that image while a machine command holds it (one run may begin while
    # another holds it).
    /var/lib/machines/.#Velk-Workspace.lck
    # Package manager state (scripts/setup.sh installs before the record) and sudo's own records.
    /var/lib/apt
    /var/lib/dpkg
    /var/lib/PackageKit
    /var/lib/ucf
    /var/lib/sudo
    # The project's own folders and caches: this checkout with its build trees, the compiler
    # cache and npm's cache.
    "$project"
    "$home/.cache/ccache"
    "$home/.config/ccache"
    "$home/.ccache"
    "$home/.npm"
    # Mesa's shader cache: the web views' GPU processes of a few runs still reach the home's
    # cache folder past the run's own XDG folders (scripts/test.sh); it holds compiled shaders only.
    "$home/.cache/mesa_shader_cache"
)
[[ -n ${CCACHE_DIR-} ]] && allowed+=("$CCACHE_DIR")
# Folders whose own entry may change (made, or their mode set) while what they hold is watched: the
# helper makes the settings folder and keeps the machines pool owner-only; the compiler cache makes
# the home's cache folder on a computer that never built before.
allowed_entries=(/etc/systemd/nspawn /var/lib/machines "$home/.cache")
if [[ -n ${HOST_WATCH_ALLOW-} ]]; then
    IFS=: read -ra extra <<<"$HOST_WATCH_ALLOW"
    allowed+=("${extra[@]}")
fi
manifest_path=$(realpath -m -- "$manifest")
allowed+=("$manifest_path")

# find's -path takes a pattern: the allowed paths are matched literally.
prune=(-false)
for path in "${allowed[@]}"; do
    [[ $path == /* ]] || continue
    path=$(realpath -m -- "$path")
    [[ $path == / ]] && continue
    literal=$(printf '%s' "$path" | sed 's/[][*?\\]/\\&/g')
    prune+=(-o -path "$literal")
done

# Lines of "<path>\t<what it is>", escaped so that every path is one line, sorted by path.
scan() {
    {
        find "${roots[@]}" -xdev \( "${prune[@]}" \) -prune -o -printf '%p\0%y %m %U:%G %s\0%l\0' 2>/dev/null || true
    } | awk 'BEGIN { RS = "\0" }
        function esc(s) { gsub(/\\/, "\\\\", s); gsub(/\n/, "\\n", s); gsub(/\t/, "\\t", s); return s }
        NR % 3 == 1 { path = $0; next }
        NR % 3 == 2 { what = $0; if (what ~ /^d /) sub(/ [0-9]+$/, "", what); next }
        { if ($0 != "") what = what " -> " esc($0); print esc(path) "\t" what }'
    {
        for root in "${hashed[@]}"; do
            [[ $root == /* && -d $root ]] || continue
            find "$root" -xdev \( "${prune[@]}" \) -prune -o -type f -print0 2>/dev/null
        done |
            xargs -0 -r sha256sum -z 2>/dev/null || true
    } | awk 'BEGIN { RS = "\0" }
        function esc(s) { gsub(/\\/, "\\\\", s); gsub(/\n/, "\\n", s); gsub(/\t/, "\\t", s); return s }
        length($0) > 66 { print esc(substr($0, 67)) "\tsha256 " substr($0, 1, 64) }'
}

# One line per path: its descriptions joined.
manifest_of_host() {
    scan | sort -t "$(printf '\t')" -k1,1 -s | awk -F '\t' '
        $1 == last { line = line " " $2; next }
        { if (NR > 1) print line; last = $1; line = $0 }
        END { if (NR) print line }'
}

if [[ $mode == record ]]; then
    tmp=$(mktemp "$manifest_path.XXXXXX")
    manifest_of_host >"$tmp"
    mv -f -- "$tmp" "$manifest_path"
    exit 0
fi

[[ -f $manifest_path ]] || { echo "host-watch: no manifest at $manifest" >&2; exit 2; }
now=$(mktemp)
trap 'rm -f -- "$now"' EXIT
manifest_of_host >"$now"
changes=$(join -t "$(printf '\t')" -a 1 -a 2 -e '(none)' -o 0,1.2,2.2 "$manifest_path" "$now" |
    awk -F '\t' -v entries="$(printf '%s\n' "${allowed_entries[@]}")" '
    BEGIN { n = split(entries, list, "\n"); for (i = 1; i <= n; i++) if (list[i] != "") skip[list[i]] = 1 }
    $1 in skip { next }
    $2 == $3 { next }
    $2 == "(none)" { print "added " $1 ": " $3; next }
    $3 == "(none)" { print "removed " $1 ": " $2; next }
    { print "changed " $1 ": " $2 " => " $3 }')
if [[ -n $changes ]]; then
    printf '%s\n' "$changes"
    exit 1
fi
exit 0
