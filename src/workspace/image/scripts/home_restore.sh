# Replaces the work user's home with the archive on standard input, checked whole first: a
# broken archive leaves the home as it was.
set -e
t=$(mktemp /var/tmp/td-home-restore.XXXXXX)
trap 'rm -f "$t"' EXIT
cat >"$t"
tar tzf "$t" >/dev/null
rm -rf /home/velk
tar xzf "$t" -C /home
chown -R velk:velk /home/velk
