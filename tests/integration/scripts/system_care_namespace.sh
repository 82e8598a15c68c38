#!/bin/sh
# Runs the system-care tests of the real program ($1 is test_integration) inside the private mount
# and network namespaces ctest starts it in (unshare --mount --net --propagation private): sudo,
# systemctl and apt-get are recording stand-ins bound over the real ones there, so a reboot or an
# update the program asks for is only written down. Nothing outside the namespaces sees them.
set -eu
records=$(mktemp -d /tmp/td-system-care-records-XXXXXX)
trap 'rm -rf "$records"' EXIT
ip link set lo up
for tool in /usr/bin/sudo /usr/bin/systemctl /usr/bin/apt-get; do
  name=$(basename "$tool")
  printf '#!/bin/sh\n# td recording stand-in\nprintf "%%s\\n" "$*" >> "%s/%s"\nexit 0\n' "$records" "$name" >"$records/$name.sh"
  chmod 755 "$records/$name.sh"
  mount --bind "$records/$name.sh" "$tool"
  # Never go on with a real tool in place.
  grep -q 'td recording stand-in' "$tool" || exit 1
done
TD_SYSTEM_CARE_RECORDS=$records "$1" --gtest_filter='SystemCareProcess.*'
