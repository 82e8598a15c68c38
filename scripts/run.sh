#!/usr/bin/env bash
# Installs what is missing, builds and starts Tessaren Desktop.
#
#   scripts/run.sh [program arguments...]           against the maker's services
#   scripts/run.sh --local [--approve] [arguments]  a trial on this computer against the project's own
#                                                   stand-ins of those services (see the README)
#
# --local starts the cloud stand-in (sign-in, the user profile) and the wiki stand-in on free
# loopback ports, builds the test workspace image (with the trial's stand-ins of the maker's
# in-workspace tools, tests/standins/local-trial/) unless one of this tree is cached, and runs the
# program with a configuration folder of its own (TD_LOCAL_HOME, default ~/.cache/tessaren-local)
# whose cloud.json, wiki.json, wiki-service.json and workspace-image.json point at them and at the
# image's digest. --approve approves the sign-in itself; without it the approval link is printed.
# TD_PROGRAM names an already built program to run instead of building one (the tests do).
set -euo pipefail
cd "$(dirname "$0")/.."

local_trial=0 approve=0
args=()
while (($#)); do
  case "$1" in
    --local) local_trial=1 ;;
    --approve) approve=1 ;;
    *) args+=("$1") ;;
  esac
  shift
done
if ((approve && !local_trial)); then
  echo "run: --approve only goes with --local (it approves the sign-in stand-in's request)" >&2
  exit 2
fi

trial=${TD_LOCAL_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaren-local}
if ((local_trial)); then
  case "$trial" in
    /*) ;;
    *) echo "run: TD_LOCAL_HOME must be an absolute folder, not '$trial'" >&2; exit 2 ;;
  esac
  cat <<EOF
run --local: a trial of Tessaren Desktop on this computer against the project's own stand-ins of the
maker's services (sign-in, user profile, wiki), not the real ones; nothing is sent to the maker.
  Its configuration, log and data live in $trial (your own Tessaren settings are not used).
  The workspace machine it sets up is this computer's Velk-Workspace (systemd-nspawn).
  To remove the trial: rm -rf '$trial'; the machine: sudo machinectl terminate Velk-Workspace, then
  sudo /usr/libexec/velk-tessaren/tessaren-workspace --unregister Velk-Workspace
EOF
fi

if [[ -n ${TD_PROGRAM:-} ]]; then
  program=$TD_PROGRAM
else
  bash scripts/setup.sh
  build=${TD_BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" --target velk-tessaren
  program=$build/src/entry/velk-tessaren
fi

display=()
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no DISPLAY or WAYLAND_DISPLAY; starting under xvfb-run (a virtual display)" >&2
  display=(xvfb-run -a -s "-screen 0 1280x800x24")
fi

if ((!local_trial)); then
  exec "${display[@]}" "$program" "${args[@]}"
fi

# ---- the local trial ------------------------------------------------------------------------
config=$trial/config/tessaren-desktop
data=$trial/data
standins=$trial/standins
mkdir -p "$trial" "$config" "$data" "$standins/wiki-root"
chmod 0700 "$trial" "$config"

# The workspace image: the project's image script, once per version of its sources, and the
# trial's layer over it (the maker's in-workspace tools as stand-ins). Both build as root.
as_root() {
  if [[ $(id -u) == 0 ]]; then "$@"; else sudo "$@"; fi
}
image_script=tests/standins/workspace-image/build-image.sh
image=$("$image_script" --print-path)
if [[ ! -f $image || ! -f $image.sha256 ]]; then
  echo "run --local: building the workspace image (the first time only; it downloads a Debian base system and builds code-server)"
  image=$(as_root "$image_script" | tail -n 1)
fi
trial_script=tests/standins/local-trial/build-trial-image.sh
trial_image=$("$trial_script" --print-path "$image")
if [[ ! -f $trial_image || ! -f $trial_image.sha256 ]]; then
  echo "run --local: adding the trial's stand-ins to the workspace image"
  trial_image=$(as_root "$trial_script" "$image" | tail -n 1)
fi
image=$trial_image
digest=$(cut -d ' ' -f 1 "$image.sha256")
if [[ ! $digest =~ ^[0-9a-f]{64}$ ]]; then
  echo "run --local: $image.sha256 holds no SHA-256" >&2
  exit 1
fi
cache=$data/Velk/TessarenDesktop/cache
mkdir -p "$cache"
# The copy's digest is noted beside it, so a later start need not read the whole image again.
if [[ ! -f $cache/velk-golden.tar.gz || $(cat "$cache/velk-golden.tar.gz.local-sha256" 2>/dev/null) != "$digest" ]]; then
  cp "$image" "$cache/velk-golden.tar.gz.part"
  mv "$cache/velk-golden.tar.gz.part" "$cache/velk-golden.tar.gz"
  echo "$digest" >"$cache/velk-golden.tar.gz.local-sha256"
fi
echo "run --local: workspace image $image ($digest)"

# The stand-ins, ended with this script.
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for_file() {
  for _ in $(seq 1 500); do
    [[ -s $1 ]] && return 0
    sleep 0.02
  done
  echo "run --local: $2 did not start" >&2
  exit 1
}

rm -f "$standins/cloud.port" "$standins/wiki.port"
python3 tests/standins/cloud/fake_cloud.py "$standins/cloud.port" &
pids+=($!)
wait_for_file "$standins/cloud.port" "the cloud stand-in"
cloud=http://127.0.0.1:$(cat "$standins/cloud.port")
# The stand-in keeps its sessions in memory: the session an earlier --approve run saved stays valid.
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary '{"token": "local-trial-session"}' \
  "$cloud/_test/session"

# The wiki stand-in speaks https with a certificate authority of its own, which only this run's
# program trusts (TD_TEST_CA_BUNDLE); verification stays on.
if [[ ! -f $standins/server.pem ]]; then
  (
    cd "$standins"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -days 30 -subj /CN=tessaren-local-ca 2>/dev/null
    openssl req "${ec[@]}" -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 \
      -extfile server.ext 2>/dev/null
  )
fi
python3 tests/standins/wiki-service/wiki_service.py "$standins/wiki-root" "$standins/server.pem" \
  "$standins/server.key" "$standins/wiki.port" "$standins/wiki-requests.log" &
pids+=($!)
wait_for_file "$standins/wiki.port" "the wiki stand-in"
wiki=https://127.0.0.1:$(cat "$standins/wiki.port")

printf '{"api_base": "%s", "approval_base": "%s"}\n' "$cloud" "$cloud" >"$config/cloud.json"
printf '{"base": "%s"}\n' "$wiki" >"$config/wiki.json"
printf '{"base_url": "%s"}\n' "$wiki" >"$config/wiki-service.json"
printf '{"sha256": "%s"}\n' "$digest" >"$config/workspace-image.json"
echo "run --local: cloud stand-in $cloud, wiki stand-in $wiki"

# The sign-in: the first request the program makes is approved here (--approve) or its approval
# link is printed for you to open.
(
  for _ in $(seq 1 3000); do
    token=$(curl -s "$cloud/_test/intents" | python3 -c 'import json,sys; t=json.load(sys.stdin); print(t[0] if t else "")' 2>/dev/null || true)
    if [[ -n $token ]]; then
      if ((approve)); then
        body=$(python3 -c 'import json,sys; print(json.dumps({"token": sys.argv[1], "session_token": "local-trial-session"}))' "$token")
        curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data-binary "$body" "$cloud/_test/approve"
        echo "run --local: approved the sign-in on the stand-in"
      else
        echo "run --local: open $cloud/auth/intent?token=$token and click Approve to sign in"
      fi
      exit 0
    fi
    sleep 0.2
  done
) &
pids+=($!)

env APPDATA="$trial/config" LOCALAPPDATA="$data" XDG_DATA_HOME="$data" TD_TEST_CLOUD_HTTP=1 TD_TEST_CA_BUNDLE="$standins/ca.pem" \
  "${display[@]}" "$program" "${args[@]}" &
pids+=($!)
wait "${pids[-1]}"
