#!/usr/bin/env bash
# Installs everything the build, the tests and the program need. Idempotent: when every
# package is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # the linker the build picks when present (cmake/BuildCost.cmake): it links the test programs
  # many times faster than the default one
  lld
  # GUI and web engine; the desktop's URL opener (xdg-open) for links opened in the user's browser
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev xdg-utils
  # networking, crypto, formats
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev
  libpcre2-dev libbrotli-dev brotli
  # Unicode case mapping and character properties (AI-thread label matching)
  libicu-dev
  # tests
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth openbox x11-utils xdotool
  # a private session bus and its monitor for the launcher-entry signal tests
  dbus dbus-bin
  # benchmarks against nginx, loaded by wrk; nginx only ever runs from a benchmark's private
  # configuration (nginx -p <tmp> -c <tmp>/nginx.conf), never as the system's service
  wrk nginx-light
  # instruction counts per request (bench/health_callgrind.sh)
  valgrind
  # a page-debugging endpoint stand-in for the DevTools client tests
  python3-websockets
  # a browser outside the shell for the pages served over plain HTTP (the welcome page)
  chromium-headless-shell
  # workspace machine and its helper
  sudo systemd-container iproute2 debootstrap python3 curl procps psmisc util-linux nftables mmdebstrap
  # <n>.localhost names of the agents' extension-view frames resolve to the loopback address
  libnss-myhostname
  # a desktop host app's menu entry and icons: the menus and the icon theme are refreshed after
  # its AppImage is installed
  desktop-file-utils gtk-update-icon-cache
  # the updater's package installs: real .rpm packages built and installed into private roots (the
  # start-at-login entry is checked with desktop-file-validate above)
  rpm
  # the desktop tools: the clipboard holder's read-back (xclip), dictation's recorder (PipeWire) and
  # its transcriber (pocketsphinx with its US-English model and test recordings), and the desktops'
  # key-binding schemas the annotate shortcut is registered in
  xclip pipewire pipewire-bin wireplumber libpocketsphinx-dev pocketsphinx-en-us pocketsphinx-testdata
  gnome-settings-daemon-common gnome-shell-common mutter-common cinnamon-desktop-data
  # the tray's menu over dbusmenu; equivs builds the stand-in packages of the host preparation's
  # local package repository
  libdbusmenu-glib-dev equivs
  # the program's Debian package (scripts/package.sh): its library dependencies, and the check of it;
  # dpkg-scanpackages also builds the local package repository of the system-update tests
  dpkg-dev lintian
  # system care: the restart-needed check reads needrestart's report, the GNOME Software stamp is
  # read and written with gsettings (its test schema compiled with glib-compile-schemas)
  needrestart libglib2.0-bin
  # the host check's video decode: GStreamer's tools, qtdemux, h264parse and avdec_h264 (the sample
  # it decodes is committed; nothing here encodes video)
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
)

# The pages are built with Node.js and npm; Debian's packages when the machine has none.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root (or: sudo $0)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # No package starts a service while it is installed (nginx's would listen on port 80): the
  # maintainer scripts ask policy-rc.d, and 101 refuses. One already in place is left as it is.
  policy=/usr/sbin/policy-rc.d
  placed_policy=
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    placed_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  # needrestart hooks into every apt run; this one keeps it quiet rather than restarting services.
  NEEDRESTART_SUSPEND=1 apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ -n $placed_policy ]]; then
    rm -f "$policy"
    trap - EXIT
  fi
  # Nor at the next boot.
  if [[ " ${missing[*]} " == *" nginx-light "* ]] && command -v systemctl >/dev/null 2>&1; then
    systemctl disable nginx.service >/dev/null 2>&1 || true
  fi
else
  echo "setup: all packages present"
fi

# npm packages of the pages, from package-lock.json, when missing or older than the lock file.
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if [[ -f $web/package-lock.json && ( ! -f $web/node_modules/.package-lock.json ||
      $web/package-lock.json -nt $web/node_modules/.package-lock.json ) ]]; then
  echo "setup: installing the npm packages of web/"
  (cd "$web" && npm ci --no-audit --no-fund)
fi
