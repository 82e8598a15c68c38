#!/bin/bash
# Stand-in for the maker's package tool in the test workspace image. `pkg install velk/velk-snapreel`
# installs the screenshot-log viewer stand-in into ~/.local/bin. The registry's latest version of a
# package is the text of /etc/velk-wiki-registry/<owner>/<package> (1.0.0 when absent): `pkg info`
# prints it, and the toolchain packages install at it into ~/velk_modules/<owner>/<package>
# (velk/tessaren-windows-bootstrap brings velk/tessaren-bootstrap, whose postinstall.sh, which
# installing never runs, deploys 32 skills with the tessaren-setup-steps sentinel); `pkg update`
# brings every installed one, or the one named, to the latest. Other packages install nothing and
# say so. While /etc/velk-wiki-fail exists every command fails, as with an unreachable registry.
set -u
standins=/usr/local/lib/velk-standins
modules=$HOME/velk_modules
usage() {
    echo "usage: velk-wiki pkg install|update|info <owner>/<package>" >&2
    exit 2
}
[[ ${1-} == pkg ]] || usage
verb=${2-}
name=${3-}
[[ $verb == update || -n $name ]] || usage
[[ -z $name || $name =~ ^[A-Za-z0-9_-][A-Za-z0-9._-]*/[A-Za-z0-9_-][A-Za-z0-9._@-]*$ ]] || usage
if [[ -e /etc/velk-wiki-fail ]]; then
    echo "velk-wiki: registry unreachable" >&2
    exit 1
fi
latest() { cat "/etc/velk-wiki-registry/$1" 2>/dev/null || echo 1.0.0; }
installed() { grep -o '"version": "[^"]*"' "$modules/$1/package.json" 2>/dev/null | cut -d'"' -f4; }
place() {
    local dir=$modules/$1 version
    version=$(latest "$1")
    mkdir -p "$dir" || return 1
    printf '{\n  "name": "%s",\n  "version": "%s"\n}\n' "$1" "$version" >"$dir/package.json" || return 1
    if [[ $1 == velk/tessaren-bootstrap ]]; then
        cat >"$dir/postinstall.sh" <<'SH'
#!/bin/bash
for i in $(seq 1 31); do mkdir -p "$HOME/.claude/skills/velk-skill-$i"; done
mkdir -p "$HOME/.claude/skills/tessaren-setup-steps"
echo "deployed 32 skills"
SH
        chmod 0755 "$dir/postinstall.sh"
    fi
    echo "installed $1@$version"
}
case $verb in
    info)
        printf '{\n  "name": "%s",\n  "version": "%s",\n  "dist_tags": {\n    "latest": "%s"\n  }\n}\n' \
            "$name" "$(latest "$name")" "$(latest "$name")"
        ;;
    update)
        names=$name
        [[ -n $name ]] || names=$(cd "$modules" 2>/dev/null && ls -d */* 2>/dev/null)
        for n in $names; do
            [[ -n $(installed "$n") ]] || { echo "velk-wiki: $n is not installed" >&2; exit 1; }
            [[ $(installed "$n") == "$(latest "$n")" ]] || place "$n"
        done
        echo "update finished, 0 errors"
        ;;
    install)
        case $name in
            velk/velk-snapreel)
                mkdir -p "$HOME/.local/bin" &&
                    install -m 0755 "$standins/velk-standin-server.py" "$HOME/.local/bin/velk-snapreel" &&
                    echo "installed velk/velk-snapreel"
                ;;
            velk/tessaren-windows-bootstrap)
                place velk/tessaren-windows-bootstrap && place velk/tessaren-bootstrap
                ;;
            velk/tessaren-bootstrap)
                place "$name"
                ;;
            *)
                echo "installed $name (nothing to do in the test image)"
                ;;
        esac
        ;;
    *)
        usage
        ;;
esac
