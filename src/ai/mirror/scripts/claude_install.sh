# Claude Code's installer, run only when its SHA-256 is the pinned one. Arguments: the installer's
# https address and the pinned digest (64 lower-case hexadecimal digits).
url=$1 pin=$2
tmp=$(mktemp) || exit 1
trap 'rm -f "$tmp"' EXIT
curl -fsSL --proto '=https' -o "$tmp" "$url" || { echo 'installer download failed: nothing was run'; exit 1; }
got=$(sha256sum "$tmp" | cut -d' ' -f1)
if [ "$got" != "$pin" ]; then echo "installer checksum mismatch: expected $pin, got $got"; exit 1; fi
bash "$tmp"
