# Installs a newer code-server package beside the running one (staged: the running editor keeps
# going until it is restarted). TD_URL (an https URL) and TD_SHA256 (its 64 hex digits) are set
# before this text. The package goes to a private folder of root's, and dpkg sees it only after
# its digest matched. Prints INSTALLED on success.
set -e
export DEBIAN_FRONTEND=noninteractive
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
curl -fsSL --proto '=https' --connect-timeout 20 -o "$dir/code-server.deb" "$TD_URL"
echo "$TD_SHA256  $dir/code-server.deb" | sha256sum -c - >/dev/null
dpkg -i "$dir/code-server.deb" >/dev/null
echo INSTALLED
