#!/usr/bin/env bash
# Builds the small Debian workspace image the machine tests boot: a minbase bookworm with
# systemd as init, python3, curl, sudo, iproute2, ripgrep, the work user velk (1001), the real
# code-server (built into a package of its own by build-code-server-deb.sh) on port 7380, the
# maker's relay and package tool as stand-ins (velk-bridge-cli, ~velk/.local/bin/velk-wiki, which
# installs the velk-snapreel stand-in) and a unit for the editor extension stand-in, bootstrapped with
# mmdebstrap (debootstrap where it is missing).
# The result is a gzip-compressed tar (what the root helper's --import takes) with its SHA-256
# beside it, cached outside the work tree and keyed by the content of this folder and of the
# editor-extension stand-in, so a machine builds it once.
#
#   build-image.sh               build unless cached; last line of output: the image path
#   build-image.sh --print-path  print where the image for this source lives (no build)
#
# Exit status 77 means the image cannot be built here (not root, no bootstrap tool, no mirror).
set -euo pipefail
export LC_ALL=C
# Descriptors inherited from the caller (ctest holds several) would push the bootstrap's own pipes
# past 9, which its dash hooks cannot name ("Bad fd number").
for fd in /proc/$$/fd/*; do
    fd=${fd##*/}
    if ((fd > 2)); then eval "exec $fd>&-" 2>/dev/null || true; fi
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
standins=$(dirname "$here")
mirror=${TESSAREN_TEST_MIRROR:-http://deb.debian.org/debian}
cache=${TESSAREN_TEST_CACHE:-/var/cache/tessaren-test}/workspace-image

source_key() {
    {
        (cd "$here" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
        if [[ -d $standins/editor-extension ]]; then
            (cd "$standins/editor-extension" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
        fi
        echo "$mirror"
        # The package's name carries its own key (its script and the Node.js it is built with).
        basename "$("$here/build-code-server-deb.sh" --print-path)"
    } | sha256sum | cut -c1-16
}

key=$(source_key)
image=$cache/velk-workspace-$key.tar.gz

if [[ ${1:-} == --print-path ]]; then
    echo "$image"
    exit 0
fi

skip() { echo "build-image: cannot build the workspace image here: $*" >&2; exit 77; }

if [[ -f $image && -f $image.sha256 ]]; then
    echo "build-image: cached"
    echo "$image"
    exit 0
fi
[[ $(id -u) -eq 0 ]] || skip "debootstrap needs root"
command -v mmdebstrap >/dev/null || command -v debootstrap >/dev/null ||
    skip "neither mmdebstrap nor debootstrap is installed"
curl -fsS -m 20 -o /dev/null "$mirror/dists/bookworm/Release" || skip "the mirror $mirror does not answer"
# The editor comes first: without it there is no image worth booting (77 passes through).
code_server_deb=$("$here/build-code-server-deb.sh" | tail -n 1) || exit $?

mkdir -p "$cache/debs"
chmod 0755 "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ -f $image && -f $image.sha256 ]]; then    # built by a concurrent run meanwhile
    echo "build-image: cached"
    echo "$image"
    exit 0
fi

work=$(mktemp -d /var/tmp/tessaren-image.XXXXXX)
root=$work/root
cleanup() {
    # The bootstrap mounts /proc and /sys inside the target; a failed run can leave them.
    local m
    for m in $(findmnt -rn -o TARGET | grep -F "$work/" | sort -r || true); do umount -l "$m" || true; done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT

started=$(date +%s.%N)
packages=systemd-sysv,dbus,python3,curl,ca-certificates,sudo,iproute2,procps,ripgrep
debs=$cache/debs
if command -v mmdebstrap >/dev/null; then
    # One apt run with unsafe (fsync-free) unpacking: about twice as fast as debootstrap. The
    # downloaded packages are kept for the next build.
    mmdebstrap --variant=minbase --include="$packages" --dpkgopt=force-unsafe-io \
        --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && find '$debs' -name '*.deb' -exec cp -t \"\$1/var/cache/apt/archives\" {} +" \
        --customize-hook="find '$debs' -name '*.deb' -delete; find \"\$1/var/cache/apt/archives\" -name '*.deb' -exec cp -t '$debs' {} +" \
        bookworm "$root" "$mirror" >"$work/bootstrap.log" 2>&1
else
    debootstrap --variant=minbase --cache-dir="$debs" --include="$packages" \
        bookworm "$root" "$mirror" >"$work/bootstrap.log" 2>&1
fi || {
    tail -n 20 "$work/bootstrap.log" >&2
    echo "build-image: bootstrap failed" >&2
    exit 1
}
awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "build-image: bootstrap took %.1f s\n", b - a }'

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

in_root groupadd -g 1001 velk
in_root useradd -m -u 1001 -g 1001 -s /bin/bash velk
printf 'velk ALL=(ALL) NOPASSWD:ALL\n' >"$root/etc/sudoers.d/velk"
chmod 0440 "$root/etc/sudoers.d/velk"

# The image carries its build machine's identity, as a real image does; the helper replaces it.
echo tessaren-image-build >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\ttessaren-image-build\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
echo 0123456789abcdef0123456789abcdef >"$root/etc/machine-id"

cp "$code_server_deb" "$root/tmp/code-server.deb"
in_root dpkg -i /tmp/code-server.deb >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; exit 1; }
rm -f "$root/tmp/code-server.deb"
in_root code-server --version | grep -q '^4\.96\.4 ' || { echo "build-image: code-server does not run" >&2; exit 1; }
rm -rf "$root/root/.config/code-server"

# The maker's programs the workspace services start and install, as stand-ins.
standins_in=/usr/local/lib/velk-standins
install -D -m 0755 "$here/velk-standin-server.py" "$root$standins_in/velk-standin-server.py"
install -m 0755 "$here/velk-standin-server.py" "$root/usr/local/bin/velk-bridge-cli"
# The package tool lives in the work user's ~/.local/bin, as in the product's image; the folder
# being there from the start puts it on every login shell's PATH, so what it installs there is
# found at once.
install -d -o 1001 -g 1001 "$root/home/velk/.local" "$root/home/velk/.local/bin"
install -m 0755 -o 1001 -g 1001 "$here/velk-wiki-standin.sh" "$root/home/velk/.local/bin/velk-wiki"
cat >"$root/etc/systemd/system/code-server.service" <<'EOF'
[Unit]
Description=Velk code-server (Tessaren Desktop workspace editor)
After=network-online.target
Wants=network-online.target

[Service]
Type=exec
User=velk
Environment=HOME=/home/velk
ExecStart=/usr/bin/code-server --bind-addr 127.0.0.1:7380 --auth none --disable-telemetry --disable-update-check /home/velk
Restart=always
RestartSec=2
OOMScoreAdjust=-900

[Install]
WantedBy=multi-user.target
EOF

# The relay runs as its unit from the first boot, as in the published image (the desktop writes
# the same text when it has to put the unit back).
cat >"$root/etc/systemd/system/velk-relay.service" <<'EOF'
[Unit]
Description=Velk Bridge relay (velk-bridge-cli serve) - the bridge VB/TD connect back to
After=network-online.target
Wants=network-online.target

[Service]
Type=exec
User=velk
Environment=HOME=/home/velk
WorkingDirectory=/home/velk
ExecStart=/bin/bash -lc 'exec velk-bridge-cli serve'
Restart=always
RestartSec=2
OOMScoreAdjust=-900

[Install]
WantedBy=multi-user.target
EOF

# The editor extension stand-in: whatever tests/standins/editor-extension holds is copied in;
# its executable "run" is started as the work user.
ext=/usr/local/lib/velk-standins/editor-extension
mkdir -p "$root$ext"
if [[ -d $standins/editor-extension ]]; then
    cp -a "$standins/editor-extension/." "$root$ext/"
fi
cat >"$root/etc/systemd/system/velk-vscode-standin.service" <<EOF
[Unit]
Description=Editor extension API stand-in (tests)
ConditionPathExists=$ext/run
After=code-server.service

[Service]
Type=exec
User=velk
Environment=HOME=/home/velk
ExecStart=$ext/run
Restart=always
RestartSec=2

[Install]
WantedBy=multi-user.target
EOF

mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
for unit in code-server.service velk-relay.service velk-vscode-standin.service; do
    ln -sf "/etc/systemd/system/$unit" "$root/etc/systemd/system/multi-user.target.wants/$unit"
done
# Nothing in a container needs these, and they only slow the boot down.
for unit in kmod-static-nodes.service systemd-binfmt.service apt-daily.timer apt-daily-upgrade.timer; do
    ln -sf /dev/null "$root/etc/systemd/system/$unit"
done

echo "$key" >"$root/etc/tessaren-test-image"
# The machine's identity, as the golden image carries one: the extension client compares it with what
# the editor route answers before the route's first command.
echo "velk-test-$key" >"$root/etc/velk-distro-id"
in_root apt-get clean
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/log/*.log "$root"/var/cache/debconf/*-old

tar --numeric-owner --xattrs --xattrs-include='*' -cpf - -C "$root" . | gzip -1 >"$work/image.tar.gz"
(cd "$work" && sha256sum image.tar.gz | sed "s|image.tar.gz|$(basename "$image")|") >"$work/image.sha256"
mv "$work/image.tar.gz" "$image"
mv "$work/image.sha256" "$image.sha256"
# Older builds are of no further use, but work trees of other branches may share this cache: the
# three newest images stay.
ls -1t "$cache"/velk-workspace-*.tar.gz | tail -n +4 | while read -r old; do rm -f "$old" "$old.sha256"; done
echo "build-image: built in $(( $(date +%s) - ${started%.*} )) s"
echo "$image"
