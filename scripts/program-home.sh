# Sourced by the scripts that start the program on its own (bench/app_figures.sh,
# scripts/startup-order.sh): a home, configuration, data and runtime folder of its own under a new
# temporary folder, and ports of its own. As root, the scripts also take a network namespace of their
# own (program_netns): the program moves a drifted port back to its default when that is free, and
# the defaults may be another run's.
#
#   program_home   sets root (the temporary folder; the caller removes it), writes the program's
#                  ports.json there, sets control to its control port and program_env to the
#                  environment the program is to start with (an array, for env)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

program_home() {
  root=$(mktemp -d)
  mkdir -p "$root"/{home,config/tessaren-desktop,data,run}
  chmod 700 "$root/run" "$root/config/tessaren-desktop"
  control=$(free_port)
  printf '{"code_server": %s, "proxy": %s, "control": %s, "cdp": %s, "hostname": "127.0.0.1"}' \
    "$(free_port)" "$(free_port)" "$control" "$(free_port)" > "$root/config/tessaren-desktop/ports.json"
  # A fresh home would start set-up 5 s in, and the launch tasks would reach the workspace machine
  # through its helper: that machine is the computer's, not this run's (the machine tests may hold
  # it), so the program meets a helper that refuses, and no set-up, system care, host preparation
  # or release check starts while it is measured.
  program_env=(HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
               XDG_RUNTIME_DIR="$root/run" APPDATA="$root/config" LOCALAPPDATA="$root/data"
               TD_LOG_PATH="$root/td.log" TESSAREN_WSL_HELPER=/bin/false
               TD_TEST_LAUNCH_RESUME_MS=3600000 TD_TEST_SYSTEM_CARE_START_MS=3600000
               TD_TEST_HOST_SETUP_MS=3600000 TD_TEST_HOST_SETUP=check-only
               TD_VERSION_JSON_URL=https://127.0.0.1:9/version.json)
}

# As root, runs the calling script again in a network namespace of its own with loopback up; call
# it first thing, before any other work: `program_netns "$0" "$@"`.
program_netns() {
  if [[ $(id -u) == 0 && -z ${TD_PROGRAM_NETNS:-} ]]; then
    exec env TD_PROGRAM_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
  fi
}
