#pragma once

// The named health checks of the workspace machine, the editor, the relay, the bridge app and the
// host. Each one blocks (workspace commands, HTTP, child processes): run it on the blocking pool.
// None fails as a call: whatever goes wrong becomes a failing record (check_record.h), timed on
// the clock it is handed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::health {

// The code-server port is reachable from the host.
nlohmann::json check_ports(const base::Clock& clock);
// The relay inside the workspace answers its health request on 8766.
nlohmann::json check_relay(const base::Clock& clock);
// The agent skill files are deployed in the workspace.
nlohmann::json check_skills(const base::Clock& clock);
// The workspace's API key file holds a key, and whether the cloud service takes it.
nlohmann::json check_api_key(const base::Clock& clock);
// The local proxy's workspace tab API answers.
nlohmann::json check_webview(const base::Clock& clock);
// velk-cli is on the workspace's path and shows its configuration.
nlohmann::json check_velk_cli(const base::Clock& clock);
// The four variables the workspace's tools need are set in its login shell.
nlohmann::json check_env_vars(const base::Clock& clock);
// The legacy identity file of the signed-in user, when the workspace still has one.
nlohmann::json check_identity(const base::Clock& clock);
// Which runtime the workspace is: always the nspawn machine here.
nlohmann::json check_workspace(const base::Clock& clock);
// The machine's management plane answers a status query within 8 s.
nlohmann::json check_wsl_plane(const base::Clock& clock);
// The bridge and Claude Code extensions are installed in code-server.
nlohmann::json check_extensions(const base::Clock& clock);
// Claude Code is signed in, by its credentials file or an API key in its settings.
nlohmann::json check_claude_auth(const base::Clock& clock);
// code-server answers on its port.
nlohmann::json check_code_server(const base::Clock& clock);
// velk-cli reaches the cloud service.
nlohmann::json check_velk_cli_api(const base::Clock& clock);
// The Claude Code command-line tool is installed in the workspace.
nlohmann::json check_claude_installed(const base::Clock& clock);
// The application's page is connected to the layout event stream of the local proxy.
nlohmann::json check_sse(const base::Clock& clock);
// The relay answers over HTTP through code-server's port proxy (id "velk-bridge").
nlohmann::json check_velk_desktop(const base::Clock& clock);
// The companion bridge app's direct API answers its health request.
nlohmann::json check_velk_bridge_direct(const base::Clock& clock);
// A Codex terminal opened in the workspace keeps running instead of closing at once.
nlohmann::json check_codex_terminal(const base::Clock& clock);

// The key as a record may show it: "***" below 11 characters, else its first six, "..." and its
// last four.
std::string key_preview(std::string_view key);

// The Codex terminal probe: a shell text for `bash -lc` that launches the two command vectors
// (the program with `args`, and the line a user would type) in a pseudo-terminal each and prints
// one "LAUNCH <name> | ..." line per launch, then the program's version line. The launch list
// travels as base64 data, never as shell text.
std::string codex_terminal_probe(std::string_view program, const std::vector<std::string>& args);
// The line a user would type to start Codex.
inline constexpr std::string_view kCodexTypedLine =
    "codex --no-daemon --version >/dev/null 2>&1 && exec codex --no-daemon; exec codex";

}  // namespace td::health
