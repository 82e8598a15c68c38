# An agent's installer, run only when its SHA-256 is the pinned one. Arguments: the installer's
# address, the pinned digest (64 lower-case hexadecimal digits), the words that start the
# mismatch line, the protocols curl may use, then the installer's own arguments.
url=$1 pin=$2 mismatch=$3 protos=$4
shift 4
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
curl -fsSL --proto "$protos" -o "$tmp/install.sh" "$url" || { echo 'installer download failed: nothing was run'; exit 1; }
got=$(sha256sum "$tmp/install.sh" | cut -d' ' -f1)
if [ "$got" != "$pin" ]; then echo "$mismatch: expected $pin, got $got"; exit 1; fi
bash "$tmp/install.sh" "$@"
