# Sourced by the scripts that start the program on its own (bench/app_figures.sh,
# scripts/startup-order.sh): a home, configuration, data and runtime folder of its own under a new
# temporary folder, and ports of its own.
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
  program_env=(HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data"
               XDG_RUNTIME_DIR="$root/run" APPDATA="$root/config" LOCALAPPDATA="$root/data"
               TD_LOG_PATH="$root/td.log")
}
