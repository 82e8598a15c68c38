#include "health/checks/catalogue.h"

#include <fmt/format.h>

#include "health/checks/check_record.h"
#include "health/checks/checks.h"
#include "health/checks/clock_check.h"

namespace td::health {
namespace {

using nlohmann::json;
using Check = json (*)(const base::Clock&);

// The order in which the whole run takes and lists them; the clock's check comes last.
constexpr Check kCatalogue[] = {
    check_wsl_plane,    check_workspace,      check_api_key,     check_env_vars,  check_velk_cli,
    check_velk_cli_api, check_sse,            check_webview,     check_code_server, check_extensions,
    check_claude_installed, check_claude_auth, check_codex_terminal, check_skills, check_relay,
    check_ports,        check_identity,       check_velk_desktop, check_velk_bridge_direct,
};

struct Named {
  std::string_view id;
  Check check;
};

// What a single run accepts besides "clock"; the aliases and codex-terminal are accepted but not listed.
constexpr Named kSingle[] = {
    {"sse", check_sse},
    {"relay", check_relay},
    {"ports", check_ports},
    {"docker", check_workspace},
    {"workspace", check_workspace},
    {"skills", check_skills},
    {"skillset", check_skills},
    {"api-key", check_api_key},
    {"webview", check_webview},
    {"env-vars", check_env_vars},
    {"velk-cli", check_velk_cli},
    {"identity", check_identity},
    {"extensions", check_extensions},
    {"code-server", check_code_server},
    {"claude-auth", check_claude_auth},
    {"velk-cli-api", check_velk_cli_api},
    {"codex-terminal", check_codex_terminal},
    {"velk-bridge-cli", check_velk_desktop},
    {"claude-installed", check_claude_installed},
};

constexpr std::string_view kAvailable[] = {
    "workspace", "api-key",   "env-vars",         "velk-cli",    "velk-cli-api", "sse",
    "webview",   "code-server", "extensions",     "claude-installed", "claude-auth", "skills",
    "relay",     "ports",     "identity",         "velk-bridge-cli", "clock",
};

}  // namespace

json CheckCatalogue::check_all() const {
  const auto started = check_start(boundaries_.clock);
  json checks = json::array();
  std::uint64_t passed = 0;
  auto take = [&](json record) {
    if (record.is_object() && record.contains("ok") && record["ok"] == true) ++passed;
    checks.push_back(std::move(record));
  };
  for (const Check check : kCatalogue) take(check(boundaries_.clock));
  take(boundaries_.clock_check.check());
  const std::uint64_t total = checks.size();
  return json{{"checks", std::move(checks)},
              {"duration_ms", elapsed_ms(started)},
              {"failed", total - passed},
              {"ok", passed == total},
              {"passed", passed},
              {"total", total}};
}

json CheckCatalogue::run_single_diagnostic(std::string_view id) const {
  if (id == "clock") return boundaries_.clock_check.check();
  for (const Named& named : kSingle) {
    if (named.id == id) return named.check(boundaries_.clock);
  }
  json available = json::array();
  for (const std::string_view name : kAvailable) available.push_back(name);
  return json{{"available", std::move(available)}, {"error", fmt::format("Unknown diagnostic: {}", id)}};
}

}  // namespace td::health
