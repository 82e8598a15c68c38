#!/bin/sh
# Builds, under the folder given ($1), a package root of its own for apt and dpkg: tdtest 1.0
# installed, and a local repository offering tdtest 2.0, which needs the new tdtest-dep. Writes
# $1/apt.conf for APT_CONFIG: every state, cache, list and log file is under $1, and the host's
# own apt hooks are cleared so that nothing runs outside it.
set -eu
R=$1
mkdir -p "$R/repo" "$R/old" "$R/root/var/lib/dpkg/updates" "$R/root/var/lib/dpkg/info" \
  "$R/root/var/lib/apt/lists/partial" "$R/root/var/cache/apt/archives/partial" \
  "$R/root/etc/apt/apt.conf.d" "$R/root/etc/apt/preferences.d" "$R/root/etc/apt/sources.list.d" \
  "$R/root/var/log/apt"
: >"$R/root/var/lib/dpkg/status"
: >"$R/root/var/lib/dpkg/available"

package() { # name version depends folder
  d="$R/build/$1-$2"
  mkdir -p "$d/DEBIAN" "$d/usr/share/$1"
  echo "$2" >"$d/usr/share/$1/version"
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: Test <test@example.invalid>\nDescription: test package\n' \
    "$1" "$2" >"$d/DEBIAN/control"
  if [ -n "$3" ]; then echo "Depends: $3" >>"$d/DEBIAN/control"; fi
  dpkg-deb -Zgzip --build "$d" "$R/$4/$1_$2_all.deb" >/dev/null
}
package tdtest 1.0 "" old
package tdtest 2.0 tdtest-dep repo
package tdtest-dep 1.0 "" repo
(cd "$R/repo" && dpkg-scanpackages . /dev/null >Packages 2>/dev/null)
echo "deb [trusted=yes] file:$R/repo ./" >"$R/sources.list"
cat >"$R/apt.conf" <<CONF
Dir "$R/root/";
Dir::State::status "$R/root/var/lib/dpkg/status";
Dir::Etc::SourceList "$R/sources.list";
Dir::Etc::SourceParts "$R/root/etc/apt/sources.list.d";
APT::Sandbox::User "root";
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
#clear DPkg::Pre-Install-Pkgs;
#clear DPkg::Post-Invoke-Success;
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
DPkg::Options { "--root=$R/root"; "--admindir=$R/root/var/lib/dpkg"; "--log=$R/root/var/log/dpkg.log"; "--force-script-chrootless"; };
CONF
dpkg "--root=$R/root" "--admindir=$R/root/var/lib/dpkg" "--log=$R/root/var/log/dpkg.log" --force-script-chrootless \
  -i "$R/old/tdtest_1.0_all.deb" >/dev/null
