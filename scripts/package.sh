#!/usr/bin/env bash
# Builds the Debian package of the program and prints its path as the last line:
# Velk.Tessaren_<version>-<revision>_<arch>.deb, with the program in /usr/bin, the root helper in
# /usr/libexec/velk-tessaren, the desktop entry, the icon and the maintainer scripts of packaging/deb/.
#
#   scripts/package.sh                     an optimised build of its own (build-release/, or
#                                          TD_PACKAGE_BUILD_DIR), then the package
#   scripts/package.sh --build-dir DIR     the package of that build's binaries as they stand (the
#                                          tests package their own build: no second build)
#   --out DIR                              where the package goes (default: the build folder)
set -euo pipefail
umask 022
root=$(cd "$(dirname "$0")/.." && pwd)

build=
out=
while (($#)); do
  case $1 in
    --build-dir) build=${2:?--build-dir needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "package: unknown argument $1 (usage: scripts/package.sh [--build-dir DIR] [--out DIR])" >&2; exit 2 ;;
  esac
done

if [[ -z $build ]]; then
  bash "$root/scripts/setup.sh" >&2
  build=${TD_PACKAGE_BUILD_DIR:-$root/build-release}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
  cmake --build "$build" -j "$(nproc)" --target velk-tessaren >&2
fi
build=$(cd "$build" && pwd)
out=$(mkdir -p "${out:-$build}" && cd "${out:-$build}" && pwd)

program=$build/src/entry/velk-tessaren
helper=$build/src/helper/tessaren-workspace
transcriber=$build/src/entry/resources/whisper/whisper-cli
for f in "$program" "$helper" "$transcriber"; do
  [[ -x $f ]] || { echo "package: $f is missing; build the velk-tessaren target first" >&2; exit 1; }
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
upstream=$(cache_value CMAKE_PROJECT_VERSION)
revision=$(cache_value TD_PACKAGE_REVISION)
[[ $upstream =~ ^[0-9]+\.[0-9]+\.[0-9]+$ && $revision =~ ^[0-9]+$ ]] ||
  { echo "package: $build/CMakeCache.txt gives no version ($upstream) or revision ($revision)" >&2; exit 1; }
version=$upstream-$revision
arch=$(dpkg --print-architecture)
deb=$out/Velk.Tessaren_${version}_${arch}.deb

# Dates and owners inside the package come from the commit, not from this run.
commit=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

stage=$(mktemp -d "$out/.package.XXXXXX")
trap 'rm -rf -- "$stage"' EXIT
tree=$stage/tree
doc=$tree/usr/share/doc/velk-tessaren
install -d -m 0755 "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/libexec/velk-tessaren" "$tree/usr/lib/velk-tessaren/whisper" "$doc" \
  "$tree/usr/share/applications" "$tree/usr/share/icons/hicolor/128x128/apps"
# The test build carries line tables; the package carries none.
strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$tree/usr/bin/velk-tessaren" "$program"
chmod 0755 "$tree/usr/bin/velk-tessaren"
# The helper byte for byte as the program carries it, so its version check finds it current.
install -m 0755 "$helper" "$tree/usr/libexec/velk-tessaren/tessaren-workspace"
ln -s tessaren-workspace "$tree/usr/libexec/velk-tessaren/tessaren-wsl"
# Dictation's transcriber, in the program's resource folder.
strip --strip-unneeded --remove-section=.comment --remove-section=.note \
  -o "$tree/usr/lib/velk-tessaren/whisper/whisper-cli" "$transcriber"
chmod 0755 "$tree/usr/lib/velk-tessaren/whisper/whisper-cli"
install -m 0644 "$root/packaging/deb/velk-tessaren.desktop" "$tree/usr/share/applications/velk-tessaren.desktop"
install -m 0644 "$root/src/app/resources/icon.png" "$tree/usr/share/icons/hicolor/128x128/apps/velk-tessaren.png"
install -m 0644 "$root/packaging/deb/copyright" "$doc/copyright"
sed -e "s/@VERSION@/$version/g" -e "s/@UPSTREAM@/$upstream/g" -e "s/@COMMIT@/$commit/g" \
    -e "s/@DATE@/$(date -u -R -d "@$SOURCE_DATE_EPOCH")/g" "$root/packaging/deb/changelog.in" | gzip -9n >"$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"
install -m 0755 "$root/packaging/deb/postinst" "$root/packaging/deb/postrm" "$tree/DEBIAN/"

# The shared libraries the program really links, as dpkg-shlibdeps names their packages.
mkdir -p "$stage/debian"
printf 'Source: velk-tessaren\n\nPackage: velk-tessaren\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "$tree/usr/bin/velk-tessaren" "$tree/usr/lib/velk-tessaren/whisper/whisper-cli" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "package: dpkg-shlibdeps found no library packages" >&2; exit 1; }
rm -rf -- "$stage/debian"

(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$root/packaging/deb/control.in" >"$tree/DEBIAN/control"
chmod 0644 "$tree/DEBIAN/control"

find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$tree" "$stage/package.deb" >&2
mv -f "$stage/package.deb" "$deb"
echo "$deb"
