# Installs code-server from a Debian package: reads the package's https URL and its SHA-256 from
# standard input (one a line), downloads it into a private folder, checks the digest and only then
# hands it to dpkg. Prints where code-server now is.
set -e
export DEBIAN_FRONTEND=noninteractive
chmod 1777 /tmp || true
IFS= read -r url
IFS= read -r sha
if ! command -v curl >/dev/null 2>&1; then
    apt-get update -y && apt-get install -y curl ca-certificates
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
curl -fsSL --proto '=https' --connect-timeout 20 -o "$dir/code-server.deb" "$url"
echo "$sha  $dir/code-server.deb" | sha256sum -c - >/dev/null
dpkg -i "$dir/code-server.deb" >/dev/null
command -v code-server
