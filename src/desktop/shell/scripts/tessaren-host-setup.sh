#!/usr/bin/env bash
# Velk Tessaren host preparation: what this computer needs for Tessaren and its companion apps.
#   check [--json]   no root, changes nothing: prints what is there and what is missing
#   apply-system     root (Tessaren runs it through sudo -n or pkexec): installs what is missing
#   apply-user       the desktop user, never root: the per-user part
#   workspace-tz     root: only the workspace machine's time zone (part of apply-system)
# Every step tests before it acts, so running it again repeats only what is still missing.
set -u

VERSION="0.1.6"
HERE="$(cd "$(dirname "$0")" && pwd)"
SAMPLE="$HERE/h264-high-sample.mp4"

# Settings of this script: the GNOME Shell extensions it looks for and where downloads come from.
APPINDICATOR_EXT="appindicatorsupport@rgcjonas.gmail.com"
VB_WINDOWS_EXT="velk-bridge-windows@velk.dev"
FLATHUB_REPO="https://dl.flathub.org/repo/flathub.flatpakrepo"
RPMFUSION_FREE="https://mirrors.rpmfusion.org/free/fedora/rpmfusion-free-release-%s.noarch.rpm"
CHROME_DEB="https://dl.google.com/linux/direct/google-chrome-stable_current_amd64.deb"
CHROME_RPM="https://dl.google.com/linux/direct/google-chrome-stable_current_x86_64.rpm"
FONT_FAMILJEN="https://raw.githubusercontent.com/google/fonts/main/ofl/familjengrotesk/FamiljenGrotesk%5Bwght%5D.ttf"
FONT_JETBRAINS="https://raw.githubusercontent.com/google/fonts/main/ofl/jetbrainsmono/JetBrainsMono%5Bwght%5D.ttf"
FONT_SATOSHI="https://api.fontshare.com/v2/fonts/download/satoshi"

EARLYOOM_ARGS='-r 3600 -m 4 -s 10 --avoid (^|/)(init|systemd|systemd-[a-z-]+|sd-pam|dbus-daemon|dbus-broker|dbus-broker-lau|pipewire|pipewire-pulse|wireplumber|xdg-desktop-por|xdg-document-po|xdg-permission-|gnome-session-b|cinnamon-sessio|cinnamon-launch|ksmserver|lightdm|gdm|gdm-session-wor|at-spi-bus-laun|polkitd|sshd|MainThread|code-server|velk-tessaren|tessaren|gnome-shell|Xwayland|Xorg|cinnamon|plasmashell|kwin_wayland|claude|codex|kimi|agy|velk-bridge)$ --prefer (^|/)(cc1|cc1plus|cc1obj|rustc|ld|ld[.]lld|ld[.]gold|lld|mold|clang|clang[+][+]|gcc|g[+][+]|cargo|make|ninja|ffmpeg|esbuild|tsc|webpack|kicad-cli)$'

# ---- command line ----
CMD="${1:-check}"
[ $# -gt 0 ] && shift
JSON=0
DRY=0
WITH_CHROME=0
TARGET_USER=""
ZONE=""
DESKTOP="${XDG_CURRENT_DESKTOP:-}"
SESSION="${XDG_SESSION_TYPE:-}"
USER_GIVEN=0
while [ $# -gt 0 ]; do
  case "$1" in
    --json) JSON=1 ;;
    --dry-run) DRY=1 ;;
    --with-chrome) WITH_CHROME=1 ;;
    --user) shift; TARGET_USER="${1:-}"; USER_GIVEN=1 ;;
    --desktop) shift; DESKTOP="${1:-}" ;;
    --session) shift; SESSION="${1:-}" ;;
    --zone) shift; ZONE="${1:-}" ;;
    *) ;;
  esac
  [ $# -gt 0 ] && shift
done
if [ "$USER_GIVEN" = 0 ]; then
  if [ -n "${SUDO_USER:-}" ]; then
    TARGET_USER="$SUDO_USER"
  elif [ -n "${PKEXEC_UID:-}" ]; then
    TARGET_USER="$(getent passwd "$PKEXEC_UID" 2>/dev/null | cut -d: -f1)"
  fi
fi

# ---- facts ----
have() { command -v "$1" >/dev/null 2>&1; }
IS_ROOT=0
[ "$(id -u)" = 0 ] && IS_ROOT=1

OS_ID=""
OS_LIKE=""
PRETTY=""
if [ -r /etc/os-release ]; then
  OS_ID="$(. /etc/os-release 2>/dev/null; printf '%s' "${ID:-}")"
  OS_LIKE="$(. /etc/os-release 2>/dev/null; printf '%s' "${ID_LIKE:-}")"
  PRETTY="$(. /etc/os-release 2>/dev/null; printf '%s' "${PRETTY_NAME:-}")"
fi
FAMILY="other"
for word in $OS_ID $OS_LIKE; do
  case "$word" in fedora | rhel | centos) FAMILY="fedora" ;; esac
done
if [ "$FAMILY" = other ]; then
  for word in $OS_ID $OS_LIKE; do
    case "$word" in debian | ubuntu) FAMILY="debian" ;; esac
  done
fi

FLAVOUR=""
desktop_lc="$(printf '%s' "$DESKTOP" | tr '[:upper:]' '[:lower:]')"
case "$desktop_lc" in
  *gnome* | *ubuntu*) FLAVOUR="gnome" ;;
  *cinnamon*) FLAVOUR="cinnamon" ;;
  *kde* | *plasma*) FLAVOUR="kde" ;;
esac

# The desktop user's home: the target user's when root runs this for them.
user_home() {
  if [ "$IS_ROOT" = 1 ] && [ -n "$TARGET_USER" ]; then
    getent passwd "$TARGET_USER" 2>/dev/null | cut -d: -f6
  else
    printf '%s' "${HOME:-}"
  fi
}

velk_config_value() {  # $1: member; prints the value of ~/.velk/config.json's member, or nothing
  local file
  file="$(user_home)/.velk/config.json"
  [ -r "$file" ] || return 1
  python3 - "$file" "$1" <<'PY' 2>/dev/null
import json, sys
try:
    with open(sys.argv[1]) as f:
        doc = json.load(f)
except Exception:
    sys.exit(2)
if not isinstance(doc, dict):
    sys.exit(2)
value = doc.get(sys.argv[2])
if value is None:
    sys.exit(1)
if isinstance(value, bool):
    print("true" if value else "false")
else:
    print(value)
PY
}

unit_active() { have systemctl && systemctl is-active --quiet "$1" 2>/dev/null; }

portal_name() {
  case "$FLAVOUR" in
    gnome) printf gnome ;;
    cinnamon) printf xapp ;;
    kde) printf kde ;;
    *) printf gtk ;;
  esac
}

host_zone() { have timedatectl && timedatectl show -p Timezone --value 2>/dev/null; }

WS_MACHINE="/var/lib/machines/Velk-Workspace"
WS_HELPER="/usr/libexec/velk-tessaren/tessaren-workspace"

# The workspace machine's time zone name, read without following a final link and without
# waiting on a pipe; only ever compared.
workspace_zone() {
  dd if="$WS_MACHINE/etc/timezone" iflag=nofollow,nonblock bs=256 count=1 status=none 2>/dev/null | head -n 1
}

# ---- item checks ----
IDS=()
STATES=()
DETAILS=()
item() { IDS+=("$1"); STATES+=("$2"); DETAILS+=("$3"); }
user_item() {  # a per-user item seen by a root run
  if [ "$IS_ROOT" = 1 ]; then item "$1" user "checked by the user step"; return 0; fi
  return 1
}

check_h264() {
  if ! have gst-inspect-1.0; then
    item h264 missing "no gst-inspect-1.0 (GStreamer tools) to confirm H.264 playback"
    return
  fi
  if ! gst-inspect-1.0 avdec_h264 >/dev/null 2>&1 || ! gst-inspect-1.0 avdec_aac >/dev/null 2>&1; then
    item h264 missing "no avdec_h264 (GStreamer libav): H.264 videos do not play in Tessaren"
    return
  fi
  if [ -f "$SAMPLE" ] && have gst-launch-1.0; then
    if timeout 20 gst-launch-1.0 -q filesrc location="$SAMPLE" ! qtdemux ! h264parse ! avdec_h264 ! fakesink \
      >/dev/null 2>&1; then
      item h264 ok "avdec_h264 decodes the High-profile sample"
    else
      item h264 missing "avdec_h264 is there but the High-profile sample did not decode"
    fi
  else
    item h264 ok "avdec_h264 and avdec_aac present"
  fi
}

check_fuse2() {
  local tool found=0
  for tool in ldconfig /sbin/ldconfig /usr/sbin/ldconfig; do
    if "$tool" -p 2>/dev/null | grep -q 'libfuse\.so\.2'; then found=1; break; fi
  done
  if [ "$found" = 0 ] && compgen -G '/usr/lib/*/libfuse.so.2*' >/dev/null 2>&1; then found=1; fi
  if [ "$found" = 0 ] && compgen -G '/lib/*/libfuse.so.2*' >/dev/null 2>&1; then found=1; fi
  if [ "$found" = 0 ] && compgen -G '/usr/lib64/libfuse.so.2*' >/dev/null 2>&1; then found=1; fi
  if [ "$found" = 1 ]; then
    item fuse2 ok "libfuse.so.2 present (AppImages run)"
  else
    item fuse2 missing "no libfuse.so.2: AppImages (Grok Bot, Velk Bridge) cannot run directly"
  fi
}

has_flathub() {
  { flatpak remotes --system 2>/dev/null; flatpak remotes 2>/dev/null; } | awk '{print $1}' | grep -qx flathub
}

check_flatpak() {
  if ! have flatpak; then
    item flatpak missing "no flatpak (KiCad installs from Flathub)"
  elif has_flathub; then
    item flatpak ok "flatpak with Flathub"
  else
    item flatpak missing "flatpak without the Flathub remote"
  fi
}

ext_active() { have gnome-extensions && gnome-extensions info "$1" 2>/dev/null | grep -q "State: ACTIVE"; }

check_tray() {
  if [ "$FLAVOUR" != gnome ]; then item tray n/a "this desktop has its own tray"; return; fi
  if [ "$OS_ID" = ubuntu ]; then
    item tray ok "Ubuntu's own AppIndicator extension"
  elif ext_active "$APPINDICATOR_EXT"; then
    item tray ok "AppIndicator extension active"
  elif [ -d "/usr/share/gnome-shell/extensions/$APPINDICATOR_EXT" ]; then
    item tray relogin "AppIndicator extension installed; enable it and log out and in once"
  else
    item tray missing "no tray on this GNOME: a closed Tessaren window would have no way back"
  fi
}

check_vb_windows() {
  user_item vb_windows && return
  if [ "$FLAVOUR" != gnome ] || [ "$SESSION" != wayland ]; then
    item vb_windows n/a "only GNOME on Wayland needs it"
    return
  fi
  if ext_active "$VB_WINDOWS_EXT"; then
    item vb_windows ok "Velk Bridge window list extension active"
  elif have gnome-extensions && gnome-extensions info "$VB_WINDOWS_EXT" >/dev/null 2>&1; then
    item vb_windows relogin "Velk Bridge window list extension installed; log out and in once"
  else
    item vb_windows missing "Velk Bridge installs its window list extension on first use"
  fi
}

check_portal() {
  local name
  name="$(portal_name)"
  if [ -e "/usr/share/xdg-desktop-portal/portals/$name.portal" ]; then
    item portal ok "xdg-desktop-portal ($name)"
  else
    item portal missing "no $name desktop portal (screenshots and screen capture)"
  fi
}

# The item is ok with the detail of the first candidate the test passes, missing when none does.
item_first() {  # id test missing-detail, then candidate and its detail, ...
  local id="$1" test="$2" missing="$3"
  shift 3
  while [ $# -ge 2 ]; do
    if "$test" "$1"; then
      item "$id" ok "$2"
      return
    fi
    shift 2
  done
  item "$id" missing "$missing"
}

check_audio() {
  item_first audio have "no pw-record or parec: Dictate cannot record" \
    pw-record "pw-record for Dictate" parec "parec for Dictate"
}

check_clipboard() {
  local names=""
  have wl-copy && names="wl-copy"
  have xclip && names="${names:+$names }xclip"
  if [ -n "$names" ]; then
    item clipboard ok "$names"
  else
    item clipboard missing "no wl-copy or xclip: an annotate picture leaves the clipboard when Tessaren loses focus"
  fi
}

check_notify() {
  if have notify-send; then item notify ok "notify-send"; else item notify missing "no notify-send (Velk Bridge notifications)"; fi
}

check_xdg() {
  if have xdg-open && have xdg-settings; then item xdg ok "xdg-open, xdg-settings"; else item xdg missing "no xdg-utils"; fi
}

check_oom() {
  item_first oom unit_active "no out-of-memory guard (Debian): a full memory can freeze the desktop" \
    systemd-oomd systemd-oomd earlyoom earlyoom
}

fonts_present() {
  local list
  list="$(fc-list 2>/dev/null | tr '[:upper:]' '[:lower:]')"
  [[ "$list" == *"familjen grotesk"* && "$list" == *"satoshi"* && "$list" == *"jetbrains mono"* ]]
}

check_fonts() {
  user_item fonts && return
  if fonts_present; then
    item fonts ok "Familjen Grotesk, Satoshi, JetBrains Mono"
  else
    item fonts missing "Velk fonts not installed for this user"
  fi
}

check_mesh() {
  user_item mesh && return
  if [ ! -e "$(user_home)/.velk/config.json" ]; then item mesh n/a "Velk Bridge not set up yet"; return; fi
  local enabled mode status
  enabled="$(velk_config_value mesh_enabled)"
  status=$?
  if [ "$status" = 2 ]; then
    item mesh missing "Velk Bridge mesh off or not in relay mode: approvals do not mirror"
    return
  fi
  mode="$(velk_config_value mesh_mode)"
  [ -n "$enabled" ] || enabled=true
  [ -n "$mode" ] || mode=relay
  if [ "$enabled" = true ] && [ "$mode" = relay ]; then
    item mesh ok "mesh on, relay mode"
  else
    item mesh missing "Velk Bridge mesh off or not in relay mode: approvals do not mirror"
  fi
}

mesh_port() {
  local port
  port="$(velk_config_value mesh_port)" || return 1
  [[ "$port" =~ ^[0-9]+$ ]] || return 1
  printf '%s' "$port"
}

check_firewall() {
  if ! have firewall-cmd || ! unit_active firewalld; then item firewall n/a "no firewalld"; return; fi
  local port
  if ! port="$(mesh_port)"; then
    item firewall n/a "firewalld on; Velk Bridge uses the relay (no direct mesh port configured)"
    return
  fi
  if firewall-cmd --query-port="$port/tcp" >/dev/null 2>&1; then
    item firewall ok "firewalld allows $port/tcp"
  else
    item firewall missing "firewalld blocks the Velk Bridge mesh port $port/tcp"
  fi
}

check_keyring() {
  user_item keyring && return
  if [ -e "$(user_home)/.local/share/keyrings/login.keyring" ]; then
    item keyring ok "login keyring exists"
  else
    item keyring warn "no login keyring: Chrome may ask for a new keyring password (nb/vrix start Chrome with --password-store=basic)"
  fi
}

check_chrome() {
  local chrome=""
  if have google-chrome; then chrome=google-chrome; elif have google-chrome-stable; then chrome=google-chrome-stable; fi
  if [ -n "$chrome" ]; then
    item chrome ok "$("$chrome" --version 2>/dev/null | head -n 1)"
  else
    item chrome n/a "Google Chrome not installed (only the nb bridge needs it; Tessaren offers it there)"
  fi
}

check_workspace_tz() {
  if ! { have machinectl && machinectl show Velk-Workspace >/dev/null 2>&1; } && [ ! -e "$WS_MACHINE" ]; then
    item workspace_tz n/a "no workspace yet"
    return
  fi
  local zone
  zone="$(host_zone)"
  if [ "$IS_ROOT" = 0 ]; then
    item workspace_tz ok "set to the computer's zone ($zone) by the root step on every install"
  elif [ -n "$zone" ] && [ "$(workspace_zone)" = "$zone" ]; then
    item workspace_tz ok "workspace follows $zone"
  else
    item workspace_tz missing "workspace time zone is not the computer's ($zone)"
  fi
}

run_checks() {
  IDS=()
  STATES=()
  DETAILS=()
  check_h264
  check_fuse2
  check_flatpak
  check_tray
  check_vb_windows
  check_portal
  check_audio
  check_clipboard
  check_notify
  check_xdg
  check_oom
  check_fonts
  check_mesh
  check_firewall
  check_keyring
  check_chrome
  check_workspace_tz
}

state_of() {  # $1: id
  local i
  for i in "${!IDS[@]}"; do
    if [ "${IDS[$i]}" = "$1" ]; then printf '%s' "${STATES[$i]}"; return; fi
  done
}

json_escape() {
  local text="$1"
  text="${text//\\/\\\\}"
  text="${text//\"/\\\"}"
  printf '%s' "$text"
}

print_report() {
  local i
  if [ "$JSON" = 1 ]; then
    printf '{"version":"%s","distro":"%s","family":"%s","desktop":"%s","session":"%s","items":[' \
      "$VERSION" "${PRETTY:-unknown}" "$FAMILY" "$DESKTOP" "$SESSION"
    for i in "${!IDS[@]}"; do
      [ "$i" -gt 0 ] && printf ','
      printf '{"id":"%s","state":"%s","detail":"%s"}' "${IDS[$i]}" "${STATES[$i]}" "$(json_escape "${DETAILS[$i]}")"
    done
    printf ']}\n'
    return
  fi
  printf 'Tessaren host check %s on %s (%s, %s)\n' "$VERSION" "${PRETTY:-unknown}" "${DESKTOP:-no desktop}" "${SESSION:-?}"
  for i in "${!IDS[@]}"; do
    printf '  %-13s %-8s %s\n' "${IDS[$i]}" "${STATES[$i]}" "${DETAILS[$i]}"
  done
}

# ---- running commands ----
run() {  # prints the command, then runs it unless this is a dry run
  printf '  + %s\n' "$*"
  [ "$DRY" = 1 ] && return 0
  "$@"
}

# A folder for downloads. As root never in /tmp: the workspace machine binds the host's /tmp, and
# its root could change a package there between its download and its install.
private_tmp() {
  if [ "$IS_ROOT" = 1 ]; then mktemp -d /run/velk-tessaren-host-setup.XXXXXX; else mktemp -d; fi
}

# Downloads over https only; a failed download leaves nothing behind.
download() {  # $1: URL, $2: file
  if [ "$DRY" = 1 ]; then printf '  + curl %s\n' "$1"; return 1; fi
  if curl -fsSL --proto =https --proto-redir =https -o "$2.part" "$1" 2>/dev/null; then
    mv -f "$2.part" "$2"
    return 0
  fi
  rm -f "$2.part"
  return 1
}

# ---- apply-system ----
apply_debian() {
  export DEBIAN_FRONTEND=noninteractive
  run apt-get update -qq
  local pkgs=()
  [ "$(state_of h264)" != ok ] && pkgs+=(gstreamer1.0-libav gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-vaapi gstreamer1.0-tools)
  if [ "$(state_of fuse2)" != ok ]; then
    if apt-cache show libfuse2t64 >/dev/null 2>&1; then pkgs+=(libfuse2t64); else pkgs+=(libfuse2); fi
  fi
  have flatpak || pkgs+=(flatpak)
  if [ "$FLAVOUR" = gnome ] && [ "$OS_ID" != ubuntu ] && [ "$(state_of tray)" = missing ]; then
    pkgs+=(gnome-shell-extension-appindicator)
  fi
  if [ "$(state_of portal)" != ok ]; then
    pkgs+=(xdg-desktop-portal)
    case "$FLAVOUR" in
      gnome) pkgs+=(xdg-desktop-portal-gnome) ;;
      cinnamon) pkgs+=(xdg-desktop-portal-xapp xdg-desktop-portal-gtk) ;;
      kde) pkgs+=(xdg-desktop-portal-kde) ;;
      *) pkgs+=(xdg-desktop-portal-gtk) ;;
    esac
  fi
  [ "$(state_of audio)" != ok ] && pkgs+=(pulseaudio-utils)
  have wl-copy || pkgs+=(wl-clipboard)
  have xclip || pkgs+=(xclip)
  have notify-send || pkgs+=(libnotify-bin)
  { have xdg-open && have xdg-settings; } || pkgs+=(xdg-utils)
  [ "$(state_of oom)" != ok ] && pkgs+=(earlyoom)
  [ "${#pkgs[@]}" -gt 0 ] && run apt-get install -y -q --no-install-recommends "${pkgs[@]}"
  [ "$(state_of oom)" != ok ] && run systemctl enable --now earlyoom
  if [ -f /etc/default/earlyoom ] && ! grep -qF -- "$EARLYOOM_ARGS" /etc/default/earlyoom; then
    printf '  + write /etc/default/earlyoom\n'
    if [ "$DRY" = 0 ]; then
      printf '%s\n%s\n' "# Velk Tessaren (tessaren-host-setup): what earlyoom may stop, and what first." \
        "EARLYOOM_ARGS=\"$EARLYOOM_ARGS\"" >/etc/default/earlyoom.tessaren.tmp &&
        mv -f /etc/default/earlyoom.tessaren.tmp /etc/default/earlyoom
    fi
    run systemctl restart earlyoom
  fi
}

apply_fedora() {
  local pkgs=()
  have gst-inspect-1.0 || pkgs+=(gstreamer1)
  if [ "$(state_of h264)" != ok ]; then
    if ! rpm -q rpmfusion-free-release >/dev/null 2>&1; then
      printf '  H.264 playback is not part of Fedora itself.\n'
      printf '  Adding the RPM Fusion free repository, the standard source for it.\n'
      local release tmp
      # shellcheck disable=SC2059
      release="$(printf "$RPMFUSION_FREE" "$(rpm -E %fedora)")"
      tmp="$(private_tmp)"
      if download "$release" "$tmp/rpmfusion-free-release.rpm"; then
        run dnf install -y -q "$tmp/rpmfusion-free-release.rpm"
      fi
      rm -rf "$tmp"
    fi
    rpm -q ffmpeg-free >/dev/null 2>&1 && run dnf swap -y -q ffmpeg-free ffmpeg --allowerasing
    pkgs+=(gstreamer1-plugin-libav gstreamer1-plugins-bad-free gstreamer1-plugins-good gstreamer1-vaapi)
  fi
  [ "$(state_of fuse2)" != ok ] && pkgs+=(fuse-libs)
  have flatpak || pkgs+=(flatpak)
  [ "$FLAVOUR" = gnome ] && [ "$(state_of tray)" = missing ] && pkgs+=(gnome-shell-extension-appindicator)
  if [ "$(state_of portal)" != ok ]; then
    case "$FLAVOUR" in
      gnome) pkgs+=(xdg-desktop-portal xdg-desktop-portal-gnome) ;;
      kde) pkgs+=(xdg-desktop-portal-kde) ;;
      *) pkgs+=(xdg-desktop-portal-gtk) ;;
    esac
  fi
  [ "$(state_of audio)" != ok ] && pkgs+=(pipewire-utils)
  have wl-copy || pkgs+=(wl-clipboard)
  have xclip || pkgs+=(xclip)
  have notify-send || pkgs+=(libnotify)
  { have xdg-open && have xdg-settings; } || pkgs+=(xdg-utils)
  [ "${#pkgs[@]}" -gt 0 ] && run dnf install -y -q "${pkgs[@]}"
}

write_chrome_preferences() {  # $1: the file
  cat >"$1" <<'JSON'
{
  "distribution": {
    "skip_first_run_ui": true,
    "show_welcome_page": false,
    "suppress_first_run_bubble": true,
    "suppress_first_run_default_browser_prompt": true,
    "make_chrome_default": false,
    "make_chrome_default_for_user": false,
    "require_eula": false,
    "import_bookmarks": false,
    "import_history": false,
    "import_home_page": false,
    "import_search_engine": false,
    "do_not_create_desktop_shortcut": true,
    "do_not_create_quick_launch_shortcut": true,
    "do_not_launch_chrome": true
  },
  "browser": {"check_default_browser": false},
  "sync_promo": {"show_on_first_run_allowed": false},
  "signin": {"allowed_on_next_startup": false},
  "user_experience_metrics": {"reporting_enabled": false},
  "first_run_tabs": []
}
JSON
}

apply_system() {
  if [ "$IS_ROOT" != 1 ]; then
    echo "apply-system needs root (Tessaren runs it with pkexec)"
    exit 2
  fi
  run_checks
  printf 'Velk Tessaren: setting up this computer (%s, %s)\n' "${PRETTY:-unknown}" "${DESKTOP:-no desktop}"
  local h264_before
  h264_before="$(state_of h264)"
  case "$FAMILY" in
    debian) apply_debian ;;
    fedora) apply_fedora ;;
    *) printf '  %s is not one the bootstrap knows (Ubuntu, Debian, Fedora); nothing installed.\n' \
         "${PRETTY:-This distribution}" ;;
  esac
  if [ "$h264_before" != ok ] && [ -n "$TARGET_USER" ]; then
    local home uid gid
    IFS=: read -r _ _ uid gid _ home _ <<<"$(getent passwd "$TARGET_USER" 2>/dev/null)"
    if [ -n "$home" ] && [[ $uid =~ ^[0-9]+$ && $gid =~ ^[0-9]+$ ]] && [ -d "$home/.cache/gstreamer-1.0" ]; then
      printf '  + GStreamer plugin cache of %s cleared (it still described the old codecs)\n' "$TARGET_USER"
      # With the user's rights: the home is theirs (and the workspace's, which binds it), so a link
      # in it may lead anywhere.
      [ "$DRY" = 0 ] && setpriv --reuid="$uid" --regid="$gid" --init-groups -- rm -rf -- "$home/.cache/gstreamer-1.0"
    fi
    [ "$DRY" = 0 ] && rm -rf /root/.cache/gstreamer-1.0
  fi
  if have flatpak && ! flatpak remotes --system 2>/dev/null | awk '{print $1}' | grep -qx flathub; then
    local tmp
    tmp="$(private_tmp)"
    if download "$FLATHUB_REPO" "$tmp/flathub.flatpakrepo"; then
      run flatpak remote-add --system --if-not-exists flathub "$tmp/flathub.flatpakrepo"
    fi
    rm -rf "$tmp"
  fi
  if [ "$WITH_CHROME" = 1 ] && ! have google-chrome && ! have google-chrome-stable; then
    printf '  Google Chrome for the native browser bridge (your default browser is kept).\n'
    local tmp
    tmp="$(private_tmp)"
    case "$FAMILY" in
      debian) download "$CHROME_DEB" "$tmp/google-chrome-stable_current_amd64.deb" &&
        run apt-get install -y -q "$tmp/google-chrome-stable_current_amd64.deb" ;;
      fedora) download "$CHROME_RPM" "$tmp/google-chrome-stable_current_x86_64.rpm" &&
        run dnf install -y -q "$tmp/google-chrome-stable_current_x86_64.rpm" ;;
    esac
    rm -rf "$tmp"
  fi
  local dir
  for dir in /opt/google/chrome /opt/google/chrome-beta; do
    if [ -x "$dir/chrome" ] && [ ! -e "$dir/initial_preferences" ]; then
      printf "  + Chrome's first run pre-answered (no welcome, no default-browser or stats prompts, no sign-in promo)\n"
      [ "$DRY" = 0 ] && write_chrome_preferences "$dir/initial_preferences"
    fi
  done
  apply_workspace_tz
  if have firewall-cmd && unit_active firewalld && [ -n "$TARGET_USER" ]; then
    local port
    if port="$(mesh_port)" && ! firewall-cmd --query-port="$port/tcp" >/dev/null 2>&1; then
      run firewall-cmd --permanent --add-port="$port/tcp"
      run firewall-cmd --reload
    fi
  fi
  echo "Done."
  run_checks
  JSON=0 print_report
}

# The workspace follows the computer's time zone. The machine's tree is the machine's own, whose
# root may plant links in it, so this script never writes there: the workspace helper does,
# through its functions that refuse a link at every step of a path in the tree.
apply_workspace_tz() {
  local zone="${ZONE:-$(host_zone)}"
  [ -n "$zone" ] && [ -d "$WS_MACHINE" ] && [ ! -L "$WS_MACHINE" ] || return 0
  [ "$(workspace_zone)" = "$zone" ] && return 0
  if [ "$DRY" = 1 ]; then
    printf '  + workspace time zone -> %s\n' "$zone"
    return 0
  fi
  if [ ! -x "$WS_HELPER" ]; then
    printf '  no workspace helper at %s: the workspace keeps its time zone\n' "$WS_HELPER"
    return 0
  fi
  # The helper decides whether the machine knows the zone and whether its files may be written;
  # the line says the zone was set only once the machine's own file names it.
  local out status
  out="$("$WS_HELPER" --set-timezone "$zone" 2>&1)"
  status=$?
  if [ "$status" = 0 ] && [ "$(workspace_zone)" = "$zone" ]; then
    printf '  + workspace time zone -> %s\n' "$zone"
  else
    printf '  workspace time zone not set to %s:\n' "$zone"
  fi
  [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/    /'
  return 0
}

apply_workspace_tz_only() {
  if [ "$IS_ROOT" != 1 ]; then
    echo "workspace-tz needs root (Tessaren runs it with pkexec)"
    exit 2
  fi
  apply_workspace_tz
}

# ---- apply-user ----
link_tree() {  # $1: source folder, $2: target folder: a link to every file and link of the tree
  local src="$1" dst="$2" path rel
  while IFS= read -r -d '' path; do
    rel="${path#"$src"/}"
    mkdir -p "$dst/$(dirname "$rel")"
    ln -sfn "$path" "$dst/$rel"
  done < <(find "$src" \( -type f -o -type l \) -print0 2>/dev/null)
}

apply_user() {
  if [ "$IS_ROOT" = 1 ]; then
    echo "apply-user runs as the desktop user, not root"
    exit 2
  fi
  local data="$HOME/.local/share/velk-tessaren"
  mkdir -p "$data"
  if have xdg-settings; then
    local current saved
    current="$(xdg-settings get default-web-browser 2>/dev/null)"
    if [ -n "$current" ] && [ ! -e "$data/default-browser" ]; then printf '%s\n' "$current" >"$data/default-browser"; fi
    saved="$(cat "$data/default-browser" 2>/dev/null)"
    if [ -n "$saved" ] && [ "$saved" != "$current" ] && [[ "$current" == google-chrome* ]] &&
      [ -e "$data/chrome-installed-by-tessaren" ]; then
      printf '  + default browser back to %s (a Chrome install had taken it)\n' "$saved"
      xdg-settings set default-web-browser "$saved" 2>/dev/null
    fi
  fi
  if have gst-inspect-1.0 && ! gst-inspect-1.0 avdec_h264 >/dev/null 2>&1 && [ -d "$HOME/.cache/gstreamer-1.0" ]; then
    rm -rf "$HOME/.cache/gstreamer-1.0"
    if gst-inspect-1.0 avdec_h264 >/dev/null 2>&1; then printf '  + GStreamer plugin cache rebuilt: H.264 found\n'; fi
  fi
  if ! fonts_present; then
    local fonts="$HOME/.local/share/fonts/velk" tmp
    mkdir -p "$fonts"
    printf '  + Velk fonts -> %s\n' "$fonts"
    download "$FONT_FAMILJEN" "$fonts/FamiljenGrotesk[wght].ttf"
    download "$FONT_JETBRAINS" "$fonts/JetBrainsMono[wght].ttf"
    tmp="$(private_tmp)"
    if download "$FONT_SATOSHI" "$tmp/satoshi.zip" && have python3; then
      python3 - "$tmp/satoshi.zip" "$fonts" <<'PY' 2>/dev/null
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    for name in archive.namelist():
        lower = name.lower()
        if "variable" in lower and (lower.endswith(".ttf") or lower.endswith(".otf")):
            target = os.path.join(sys.argv[2], os.path.basename(name))
            with archive.open(name) as source, open(target, "wb") as out:
                out.write(source.read())
PY
    fi
    rm -rf "$tmp"
    have fc-cache && fc-cache -f "$fonts" >/dev/null 2>&1
  fi
  local share
  for share in /var/lib/flatpak/exports/share "$HOME/.local/share/flatpak/exports/share"; do
    [ -d "$share/applications" ] || continue
    mkdir -p "$HOME/.local/share/applications"
    local entry
    for entry in "$share/applications"/*.desktop; do
      [ -e "$entry" ] && ln -sfn "$entry" "$HOME/.local/share/applications/$(basename "$entry")"
    done
    [ -d "$share/icons" ] && link_tree "$share/icons" "$HOME/.local/share/icons"
  done
  local envfile="$HOME/.config/environment.d/60-flatpak.conf"
  if [ ! -e "$envfile" ]; then
    mkdir -p "$(dirname "$envfile")"
    # shellcheck disable=SC2016
    printf 'XDG_DATA_DIRS=%s/.local/share/flatpak/exports/share:/var/lib/flatpak/exports/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}\n' \
      "$HOME" >"$envfile"
  fi
  if have update-desktop-database && [ -d "$HOME/.local/share/applications" ]; then
    update-desktop-database "$HOME/.local/share/applications" >/dev/null 2>&1
  fi
  if have gtk-update-icon-cache && [ -d "$HOME/.local/share/icons/hicolor" ]; then
    gtk-update-icon-cache -q -t "$HOME/.local/share/icons/hicolor" >/dev/null 2>&1
  fi
  if [ "$FLAVOUR" = gnome ] && [ "$OS_ID" != ubuntu ] && have gnome-extensions &&
    [ -d "/usr/share/gnome-shell/extensions/$APPINDICATOR_EXT" ]; then
    if gnome-extensions enable "$APPINDICATOR_EXT" >/dev/null 2>&1; then
      printf '  + tray extension enabled (active after you log out and in once)\n'
    fi
  fi
  run_checks
  print_report
}

case "$CMD" in
  check) run_checks; print_report ;;
  apply-system) apply_system ;;
  apply-user) apply_user ;;
  workspace-tz) apply_workspace_tz_only ;;
  version) echo "$VERSION" ;;
  *)
    echo "usage: $0 check [--json] | apply-system [--user U --desktop D --session S --with-chrome --dry-run] | apply-user"
    exit 2
    ;;
esac
exit 0
