#!/usr/bin/env bash
# Builds the workspace image of the local trial (scripts/run.sh --local): the test workspace image
# (tests/standins/workspace-image/build-image.sh) with what the product's image and a new user's
# first set-up leave in the workspace, as stand-ins of the maker's tools, so that the guided set-up
# can run to its end on this computer with no account anywhere:
#   - the image's version file (/etc/velk-golden-version);
#   - the agents' tool stand-in (tests/standins/agent-clis) as `claude`, signed in (its status query
#     answers loggedIn), with a stand-in credentials file in the work user's ~/.claude that holds
#     no secret of anyone's;
#   - `velk-cli` answering the user and the editor layout from files;
#   - the editor page's seed and the permission row in the editor settings;
#   - the editor extension stand-in's run file, so its unit serves on 8821 inside the machine.
# The result is cached beside the test images, keyed by the test image's digest and this folder.
#
#   build-trial-image.sh IMAGE               build unless cached; last line: the trial image's path
#   build-trial-image.sh --print-path IMAGE  where it lives (no build)
#
# Exit status 77: it cannot be built here (not root).
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
standins=$(dirname "$here")
print_only=0
if [[ ${1:-} == --print-path ]]; then
    print_only=1
    shift
fi
image=${1:?usage: build-trial-image.sh [--print-path] IMAGE}
[[ -f $image.sha256 ]] || { echo "build-trial-image: no $image.sha256" >&2; exit 1; }
cache=${TESSAREN_TEST_CACHE:-/var/cache/tessaren-test}/trial-image
key=$({
    cut -d ' ' -f 1 "$image.sha256"
    (cd "$here" && find . -type f -print0 | sort -z | xargs -0 sha256sum)
    (cd "$standins/agent-clis" && sha256sum agent_cli.py)
} | sha256sum | cut -c1-16)
out=$cache/velk-trial-$key.tar.gz

if ((print_only)); then
    echo "$out"
    exit 0
fi
if [[ -f $out && -f $out.sha256 ]]; then
    echo "build-trial-image: cached"
    echo "$out"
    exit 0
fi
[[ $(id -u) -eq 0 ]] || { echo "build-trial-image: the image's files are root's: run as root" >&2; exit 77; }

mkdir -p "$cache"
work=$(mktemp -d /var/tmp/tessaren-trial.XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
root=$work/root
mkdir "$root"
tar --numeric-owner --xattrs --xattrs-include='*' -xpzf "$image" -C "$root"

echo v28 >"$root/etc/velk-golden-version"

# The agents' tool stand-in as `claude`: its answers and call log live in TD_RIG_STATE.
lib=$root/usr/local/lib/velk-standins/agent-clis
install -D -m 0755 "$standins/agent-clis/agent_cli.py" "$lib/agent_cli.py"
install -m 0644 "$standins/agent-clis/codex_runtime.py" "$lib/codex_runtime.py"
# The tool answers as the name it is started by; TD_RIG_STATE holds its answers whatever shell runs it.
ln -sfn agent_cli.py "$lib/claude"
install -m 0755 "$here/claude" "$root/usr/local/bin/claude"
install -d -m 0777 "$root/var/lib/td-rig" "$root/var/lib/td-rig/cli"
install -m 0644 "$here/claude.json" "$root/var/lib/td-rig/cli/claude.json"
echo 'export TD_RIG_STATE=/var/lib/td-rig' >"$root/etc/profile.d/td-rig.sh"
install -d -m 0700 -o 1001 -g 1001 "$root/home/velk/.claude"
install -m 0600 -o 1001 -g 1001 "$here/claude-credentials.json" "$root/home/velk/.claude/.credentials.json"

install -m 0755 "$here/velk-cli" "$root/usr/local/bin/velk-cli"
install -d "$root/usr/local/share/velk-cli-standin"
install -m 0644 "$here/ferrin-user.json" "$root/usr/local/share/velk-cli-standin/ferrin"
install -m 0644 "$here/workspace-layout.json" "$root/usr/local/share/velk-cli-standin/workspace"

workbench=$root/usr/lib/code-server/lib/vscode/out/vs/code/browser/workbench/workbench.html
grep -q __tdAbSeed "$workbench" || echo '<!-- __tdAbSeed -->' >>"$workbench"
install -d -o 1001 -g 1001 "$root/home/velk/.local/share" "$root/home/velk/.local/share/code-server" \
    "$root/home/velk/.local/share/code-server/User"
install -m 0644 -o 1001 -g 1001 "$here/editor-settings.json" "$root/home/velk/.local/share/code-server/User/settings.json"

install -m 0755 "$here/extension-run" "$root/usr/local/lib/velk-standins/editor-extension/run"

tar --numeric-owner --xattrs --xattrs-include='*' -cpf - -C "$root" . | gzip -1 >"$work/image.tar.gz"
(cd "$work" && sha256sum image.tar.gz | sed "s|image.tar.gz|$(basename "$out")|") >"$work/image.sha256"
mv "$work/image.tar.gz" "$out"
mv "$work/image.sha256" "$out.sha256"
# Older trial images go.
ls -1t "$cache"/velk-trial-*.tar.gz | tail -n +3 | while read -r old; do rm -f "$old" "$old.sha256"; done
echo "$out"
