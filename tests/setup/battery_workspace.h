#pragma once

// A scripted workspace for the verification battery: each command the battery sends is answered
// from the fields below, as the real tools print, and recorded with its limit. Healthy by default.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "setup/gates/editor_gates.h"
#include "setup/gates/verification_battery.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/networking_mode.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/test_runner.h"

namespace td::setup::testing {}  // namespace td::setup::testing

namespace td::setup {
// Readable failures: the check as its log line would show it.
inline void PrintTo(const CheckResult& result, std::ostream* out) {
  *out << "{" << result.name << ", " << (result.ok ? "ok" : "failed") << (result.by_choice ? " by choice" : "")
       << ", \"" << result.detail << "\"}";
}
}  // namespace td::setup

namespace td::setup::testing {

struct BatteryWorkspace {
  bool machine = true;  // false: every command fails as with no machine
  std::string golden = "v31-full\n";
  bool editor_api = true;
  std::string ferrin = "{\"user\": {\"login\": \"ada\"}}\n";
  std::string claude = "2.1.3 (Claude Code)\n";
  std::uint32_t exports = 4;
  std::uint32_t exports_after_refresh = 4;
  bool relay = true;
  std::string seed = "1\n";
  bool bypass = true;
  std::string synced = "{\"root\":{\"type\":\"branch\",\"children\":[{\"type\":\"leaf\"}]}}";
  std::optional<std::string> synced_after_heal;
  std::string probe = "net= proxy=200 ctl=000";
  std::expected<long, std::string> code_server = 302L;
  std::string heal_report;
  bool editor_after_heal = true;

  std::vector<std::pair<std::string, std::uint64_t>> commands;
  int refreshes = 0;
  int heals = 0;

  static bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

  std::string export_lines(std::uint32_t n) const {
    static const char* names[] = {"VELK_FERRIN_URL", "VELK_TESSAREN_URL", "VELK_TD_CONTROL_URL", "VSCODE_PROXY_URI"};
    std::string out;
    for (std::uint32_t i = 0; i < n && i < 4; ++i) out += std::string("export ") + names[i] + "= ";
    return out + "export VELK_TD_PORTS= ";
  }

  std::expected<std::string, std::string> answer(const std::string& command, std::uint64_t limit) {
    commands.emplace_back(command, limit);
    if (!machine) return std::unexpected(std::string("the workspace machine is not running"));
    if (has(command, "__EX_OK__")) return "__EX_OK__\n" + golden;
    if (has(command, ":8821/health")) return std::string(editor_api ? "{" : "");
    if (has(command, "ferrin user get")) return ferrin;
    if (has(command, "claude --version")) return claude;
    if (has(command, "grep -cE")) return std::to_string(exports) + "\n";
    if (has(command, "echo HOME=$HOME")) return "HOME=/home/velk\n" + export_lines(exports);
    if (has(command, ":8766/health")) return std::string(relay ? "{" : "");
    if (has(command, "__tdAbSeed")) return seed;
    if (has(command, "allowDangerouslySkipPermissions")) return std::string(bypass ? "\"" : "");
    if (has(command, "workspace get")) return heals > 0 && synced_after_heal ? *synced_after_heal : synced;
    if (has(command, "base64 -d | bash")) return probe;
    return std::unexpected("unexpected command: " + command);
  }

  // The workspace's commands as the battery and the editor's probe are handed them, answered from
  // this one (the tests' clock passes the editor gates' pauses at once, so a silent editor is given
  // up on without real pauses).
  workspace::MachineExec exec() {
    workspace::MachineExec e;
    e.dexec_long = [this](const std::string& command, std::uint64_t limit) {
      std::lock_guard lock(mutex);
      return answer(command, limit);
    };
    e.dexec = [this](const std::string& command) -> std::expected<std::string, std::string> {
      if (command != kEditorProbeScript) return std::unexpected("unexpected command: " + command);
      return std::string(editor_after_heal ? "velk-vscode\n" : "");
    };
    return e;
  }

  // Code-server's answer to the battery's request.
  net::HttpClient http() {
    net::HttpClient c;
    c.fetch = [this](const net::HttpRequest&) -> std::expected<net::HttpResponse, std::string> {
      if (!code_server) return std::unexpected(code_server.error());
      return net::HttpResponse{.status = *code_server, .status_line = {}, .headers = {}, .body = {}, .effective_url = {}};
    };
    return c;
  }

  // The rest the battery and the verify-setup step reach of the workspace, answered from this one:
  // the environment refresh and the network repair.
  workspace::EnvironmentRefresh environment() {
    workspace::EnvironmentRefresh r;
    r.refresh = [this](const base::PortConfig&) -> std::expected<std::uint32_t, std::string> {
      ++refreshes;
      if (!machine) return std::unexpected(std::string("the workspace machine is not running"));
      exports = exports_after_refresh;
      return exports;
    };
    return r;
  }
  workspace::NetworkRepair network() {
    workspace::NetworkRepair r(workspace::testing::system_waits(), workspace::testing::new_test_runner(base::system_clock()));
    r.heal = [this](const workspace::StepLine& line) {
      ++heals;
      line("  · network mode recorded again");
      return heal_report;
    };
    return r;
  }

  std::mutex mutex;
};

}  // namespace td::setup::testing
