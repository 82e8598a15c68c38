#!/bin/sh
# Prepares this computer for the workspace machine, once, as root through the desktop's
# administrator prompt: the machine tools, the root helper (only the staged copy whose SHA-256 is
# the one given) and a sudoers rule that lets the user run it. Read from standard input by
# "sh -s -- HELPER STAGED USER LEGACY DIR BASE SUDOERS SHA256": every value is an argument, never
# part of this text. The whole body is one function, read before anything runs, and every
# command's standard input is the null device, so nothing can eat the rest of the script.
set -e
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
if [ "$#" -ne 8 ]; then
  echo "host preparation needs 8 values, got $#" >&2
  exit 2
fi
helper=$1
staged=$2
user=$3
legacy=$4
dir=$5
base=$6
sudoers=$7
want_sha=$8
# The rule is for the user who asked, whatever the caller wrote: a name from the portable set that
# names an account, and under pkexec or sudo the account that started it (or root, whose rule
# gives nothing).
case $user in
  '' | -* | ALL | *[!A-Za-z0-9._-]*)
    echo "refusing the user name '$user' for the sudoers rule" >&2
    exit 5
    ;;
esac
if ! uid=$(id -u -- "$user" 2>/dev/null); then
  echo "refusing the user name '$user' for the sudoers rule: no such user" >&2
  exit 5
fi
asked_by=${PKEXEC_UID:-${SUDO_UID:-}}
if [ -n "$asked_by" ] && [ "$asked_by" != "$uid" ] && [ "$uid" != 0 ]; then
  echo "refusing the user name '$user' for the sudoers rule: uid $asked_by asked" >&2
  exit 5
fi
prepare() {
  if ! command -v machinectl >/dev/null 2>&1 || ! command -v systemd-nspawn >/dev/null 2>&1; then
    echo "installing systemd-container"
    if command -v apt-get >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y systemd-container
    elif command -v dnf >/dev/null 2>&1; then
      dnf install -y systemd-container
    elif command -v zypper >/dev/null 2>&1; then
      zypper --non-interactive install systemd-container
    elif command -v pacman >/dev/null 2>&1; then
      echo "systemd-nspawn ships with systemd on Arch"
    else
      echo "no known package manager; install systemd-container by hand" >&2
      exit 3
    fi
  fi
  # The helper walks the machine's tree with the host's own Python.
  if [ ! -x /usr/bin/python3 ]; then
    echo "installing python3"
    if command -v apt-get >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y python3
    elif command -v dnf >/dev/null 2>&1; then
      dnf install -y python3
    elif command -v zypper >/dev/null 2>&1; then
      zypper --non-interactive install python3
    elif command -v pacman >/dev/null 2>&1; then
      pacman -S --noconfirm --needed python
    else
      echo "no known package manager; install python3 by hand" >&2
      exit 3
    fi
  fi
  if ! command -v nft >/dev/null 2>&1; then
    if command -v apt-get >/dev/null 2>&1; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y nftables || true
    elif command -v dnf >/dev/null 2>&1; then
      dnf install -y nftables || true
    elif command -v zypper >/dev/null 2>&1; then
      zypper --non-interactive install nftables || true
    elif command -v pacman >/dev/null 2>&1; then
      pacman -S --noconfirm --needed nftables || true
    fi
  fi
  # The staged copy lies in the user's temporary folder, which the workspace machine sees (it binds
  # the host's /tmp) and its root may change at any moment: the helper installed is root's own copy
  # in a folder of root's outside /tmp, the one whose checksum was checked, and the rule is
  # written there too.
  work=$(mktemp -d /run/velk-tessaren-prep.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  cp -- "$staged" "$work/helper"
  got_sha=$(sha256sum "$work/helper" | cut -d ' ' -f 1)
  if [ "$got_sha" != "$want_sha" ]; then
    echo "the staged workspace helper is not the one this application carries; nothing installed" >&2
    exit 4
  fi
  install -d -m 0755 "$dir"
  install -m 0755 -o root -g root "$work/helper" "$helper"
  if [ "$legacy" != "$helper" ]; then
    ln -sfn "$base" "$legacy"
  fi
  rule=$work/rule
  {
    echo "# Velk Tessaren: lets $user manage the Velk-Workspace machine through this one helper."
    echo "$user ALL=(root) NOPASSWD: $helper"
    echo "$user ALL=(root) NOPASSWD: $legacy"
  } > "$rule"
  visudo -cf "$rule" >/dev/null
  install -m 0440 -o root -g root "$rule" "$sudoers"
  echo HOST_PREP_OK
}
prepare </dev/null
