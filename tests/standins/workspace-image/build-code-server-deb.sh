#!/usr/bin/env bash
# Builds the code-server the test workspace image carries: the pinned npm package, checked against
# its pinned registry integrity, installed without running any package script, its native modules
# compiled here from source against this host's Node.js 20, laid out as /usr/lib/code-server with
# that Node.js as lib/node (it needs only glibc and libstdc++) and packed as a Debian package. The
# package is cached outside the work tree, keyed by this script and the Node.js version, so a
# machine builds it once.
#
#   build-code-server-deb.sh               build unless cached; last line of output: the .deb path
#   build-code-server-deb.sh --print-path  print where the package for this source lives (no build)
#
# Exit status 77 means the package cannot be built here (no Node.js 20, no compiler, no registry).
set -euo pipefail
export LC_ALL=C

version=4.96.4
integrity=sha512-w+ZpsKVKEFJ7ELe1fYejTn0gIT8kUtOppmXxUcBLPtKGokLY2Cfbi+JbmPK9CFoczP6jPKyh6iXdN/nt6WoSew==
# lib/vscode's lock file names this dependency by a git commit; the registry's tarball of the same
# version has the integrity the lock file records, so npm still checks every byte.
proxy_agent_url=https://registry.npmjs.org/@vscode/proxy-agent/-/proxy-agent-0.27.0.tgz

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${TESSAREN_TEST_CACHE:-/var/cache/tessaren-test}/code-server

skip() { echo "build-code-server-deb: cannot build code-server here: $*" >&2; exit 77; }

node_bin=$(command -v node || true)
node_version=$([[ -n $node_bin ]] && "$node_bin" -p process.versions.node 2>/dev/null || true)
arch=$(dpkg --print-architecture 2>/dev/null || echo unknown)
# Keyed by the script's content, not its path, so every checkout of the same script shares one package.
key=$({ sha256sum <"${BASH_SOURCE[0]}"; echo "$node_version $arch"; } | sha256sum | cut -c1-12)
deb=$cache/code-server_${version}-td${key}_${arch}.deb

if [[ ${1:-} == --print-path ]]; then
    echo "$deb"
    exit 0
fi
if [[ -f $deb ]]; then
    echo "build-code-server-deb: cached"
    echo "$deb"
    exit 0
fi

[[ ${node_version%%.*} == 20 ]] || skip "code-server $version needs Node.js 20 (found '${node_version:-none}')"
for tool in npm g++ make python3 dpkg-deb openssl; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
nodedir=$(dirname "$(dirname "$node_bin")")
[[ -f $nodedir/include/node/node_api.h ]] || skip "the Node.js headers are not under $nodedir/include/node"

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [[ -f $deb ]]; then    # built by a concurrent run meanwhile
    echo "build-code-server-deb: cached"
    echo "$deb"
    exit 0
fi

work=$(mktemp -d /var/tmp/tessaren-code-server.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
started=$(date +%s)

# npm reads its settings from the environment only: no user or global npmrc changes this build.
touch "$work/npmrc"
export npm_config_userconfig=$work/npmrc npm_config_globalconfig=/dev/null
export npm_config_cache=$work/npm-cache npm_config_nodedir=$nodedir npm_config_build_from_source=true
export npm_config_update_notifier=false npm_config_fund=false npm_config_audit=false
export JOBS=$(nproc)
phase() { echo "build-code-server-deb: $(( $(date +%s) - started )) s: $*"; }
npm_quiet() { npm "$@" >>"$work/npm.log" 2>&1 || { tail -n 30 "$work/npm.log" >&2; exit 1; }; }

cd "$work"
phase "fetching code-server $version"
npm_quiet pack "code-server@$version"
tarball=$work/code-server-$version.tgz
actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [[ $actual != "$integrity" ]]; then
    echo "build-code-server-deb: code-server-$version.tgz has integrity $actual, expected $integrity" >&2
    exit 1
fi
tar -xzf "$tarball"
app=$work/package

# The package's own dependencies (express, argon2, ...); argon2 is its one native module.
cd "$app"
phase "installing its dependencies"
npm_quiet install --omit=dev --ignore-scripts --no-save
npm_quiet rebuild argon2

# The editor: the shrinkwrapped dependencies without their scripts, then the native modules the
# server loads on Linux, compiled side by side.
cd "$app/lib/vscode"
python3 - "$proxy_agent_url" <<'PY'
import json, sys
path = "npm-shrinkwrap.json"
with open(path) as f:
    lock = json.load(f)
entry = lock["packages"]["node_modules/@vscode/proxy-agent"]
if not entry["resolved"].startswith("git+"):
    sys.exit("npm-shrinkwrap.json: @vscode/proxy-agent is no longer a git dependency; revisit this build")
entry["resolved"] = sys.argv[1]
with open(path, "w") as f:
    json.dump(lock, f, indent=2)
PY
phase "installing the editor's dependencies"
npm_quiet install --omit=dev --ignore-scripts --no-save
phase "compiling the editor's native modules"
pids=()
for module in @vscode/spdlog node-pty @parcel/watcher native-watchdog @vscode/deviceid; do
    npm rebuild "$module" >"$work/rebuild-${module//\//-}.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid" || { tail -n 30 "$work"/rebuild-*.log >&2; exit 1; }
done
# What code-server's own install step links.
ln -sfn node_modules node_modules.asar
ln -sfn code-linux.sh bin/remote-cli/code-server
ln -sfn browser-linux.sh bin/helpers/browser.sh
# Search uses ripgrep; the package's download step is skipped, Debian's rg stands in.
mkdir -p node_modules/@vscode/ripgrep/bin
ln -sfn /usr/bin/rg node_modules/@vscode/ripgrep/bin/rg
cd extensions
npm_quiet install --omit=dev --ignore-scripts --no-save
node ./postinstall.mjs >/dev/null

# Source maps, build intermediates and other platforms' binaries are dead weight in a machine.
cd "$app"
find . -name '*.map' -type f -delete
find . -type d \( -path '*/build/Release/obj.target' -o -path '*/build/Release/.deps' -o -name 'build-tmp-napi-v3' \) \
    -prune -exec rm -rf {} +
rm -rf lib/vscode/node_modules/node-pty/third_party lib/vscode/node_modules/@parcel/watcher/prebuilds

phase "packing"
root=$work/deb
lib=$root/usr/lib/code-server
mkdir -p "$lib/bin" "$lib/lib" "$root/usr/bin" "$root/DEBIAN"
cp -a "$app/." "$lib/"
install -m 0755 "$node_bin" "$lib/lib/node"
cat >"$lib/bin/code-server" <<'EOF'
#!/bin/sh
# code-server on the Node.js it was built for.
exec /usr/lib/code-server/lib/node /usr/lib/code-server/out/node/entry.js "$@"
EOF
chmod 0755 "$lib/bin/code-server"
ln -s ../lib/code-server/bin/code-server "$root/usr/bin/code-server"
chmod -R u+rwX,go+rX,go-w "$root"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: code-server
Version: $version
Architecture: $arch
Maintainer: Tessaren Desktop tests <tests@localhost>
Installed-Size: $size
Depends: libc6, libstdc++6
Recommends: ripgrep
Section: editors
Priority: optional
Description: code-server $version for the Tessaren test workspace
 VS Code in the browser, built from the npm package with Node.js $node_version.
EOF
dpkg-deb --root-owner-group -Zgzip -z6 --build "$root" "$work/code-server.deb" >/dev/null
mv "$work/code-server.deb" "$deb"
# Older builds are of no further use, but work trees of other branches may share this cache: the
# three newest packages stay.
ls -1t "$cache"/code-server_*.deb | tail -n +4 | while read -r old; do rm -f "$old"; done
echo "build-code-server-deb: built in $(( $(date +%s) - started )) s ($(du -h "$deb" | cut -f1))"
echo "$deb"
