# Creates the work user velk (uid and gid 1001) with passwordless sudo, installing sudo when it is
# missing (without it the machine runs everything as root: a note, not a failure); prints OK.
set +e
export DEBIAN_FRONTEND=noninteractive
chmod 1777 /tmp || true
(getent group velk >/dev/null || groupadd -g 1001 velk) && (id -u velk >/dev/null 2>&1 || useradd -m -u 1001 -g 1001 -s /bin/bash velk) || { echo 'FATAL: could not create velk user/group'; exit 1; }
if ! command -v sudo >/dev/null 2>&1; then
  apt-get update -y >/dev/null 2>&1 && apt-get install -y sudo >/dev/null 2>&1 || echo '(note: sudo install skipped: non-fatal, distro runs as root)'
fi
if command -v sudo >/dev/null 2>&1; then
  printf 'velk ALL=(ALL) NOPASSWD:ALL\n' > /etc/sudoers.d/velk && chmod 0440 /etc/sudoers.d/velk
fi
echo OK
