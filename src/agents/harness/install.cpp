#include "agents/harness/install.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "agents/harness/bar_facts.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/upkeep.h"
#include "ai/mirror/agent_tools.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workspace/editor/vscode_commands.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

std::string env_or(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  return value && *value ? std::string(value) : std::string(fallback);
}

boost::asio::awaitable<json> host_app_not_built(std::string, const Provider&) {
  co_return json{{"error", fmt::format("installing a host app is {}", base::kNotAvailable)}, {"ok", false}};
}

boost::asio::awaitable<void> install_extension(std::string machine, std::string key, std::string id) {
  if (co_await extension_cli_install(machine, id, key)) co_return;
  base::log("[agents] install {}: asking velk-vscode instead", key);
  auto ask = [key] {
    (void)workspace::editor_http("/ai/install", json{{"type", key}, {"extension_only", true}}, std::chrono::seconds(15));
  };
  co_await base::post_blocking("agents extension install", ask);
}

// The installer's text, cut for the log and the answer; a failure is marked once.
std::string excerpt_of(const ExecOutcome& outcome) {
  const std::string text(base::trim(outcome ? *outcome : outcome.error()));
  const std::string cut(base::utf8_prefix(text, 120));
  return outcome || cut.starts_with("ERR ") ? cut : "ERR " + cut;
}

}  // namespace

base::Slot<HostAppInstall>& host_app_install() {
  static base::Slot<HostAppInstall> slot(base::pending, HostAppInstall{.answer = &host_app_not_built});
  return slot;
}
TD_LIST_SLOT(agents, host_app_install);

std::string cli_install_command(const Provider& provider) {
  if (!provider.pinned_cli) return provider.install_cmd;
  const Provider::PinnedCli& pin = *provider.pinned_cli;
  const std::string url = env_or(fmt::format("TESSAREN_AGENT_INSTALLER_{}_URL", pin.name), pin.url);
  const std::string sha256 = env_or(fmt::format("TESSAREN_AGENT_INSTALLER_{}_SHA256", pin.name), pin.sha256);
  const char* test_http = std::getenv("TD_TEST_INSTALLER_HTTP");
  const std::string refusal =
      fmt::format("ERR the {} installer digest is not set to a SHA-256 digest: nothing was run", provider.display);
  const std::string checked = ai::pinned_install_command(url, sha256,
                                                         {.name = provider.display,
                                                          .mismatch = "ERR installer digest mismatch",
                                                          .digest_refusal = refusal,
                                                          .loopback_http = test_http && std::string_view(test_http) == "1",
                                                          .args = pin.args});
  const std::string env = pin.env.empty() ? std::string() : fmt::format("export {}; ", pin.env);
  return fmt::format("{}( {}{}\n) 2>&1 | tail -n 3{}", provider.install_cmd, env, checked, provider.install_after);
}

boost::asio::awaitable<json> install_verb_answer(std::string machine, json body) {
  if (!body.is_object() || !body.contains("key") || !body["key"].is_string()) {
    co_return json{{"error", "missing 'key'"}, {"ok", false}};
  }
  const std::string key = body["key"];
  const bool cli_only = body.contains("cli_only") && body["cli_only"].is_boolean() && body["cli_only"].get<bool>();
  const Provider* provider = find(key);
  if (!provider) co_return json{{"error", fmt::format("unknown agent '{}'", key)}, {"ok", false}};
  if (!provider->host_app.empty()) co_return co_await host_app_install().get()->answer(machine, *provider);

  json extension;
  if (cli_only || provider->ext_ids.empty()) {
    extension = {{"skipped", true}};
  } else {
    const auto map = co_await editor_extensions();
    const auto entry = map ? map->find(key) : ExtensionMap::const_iterator{};
    if (map && entry != map->end() && entry->second.first) {
      extension = {{"already", true}};
    } else {
      const std::string id = provider->ext_ids.front();
      base::spawn_task("agents extension install", install_extension(machine, key, id));
      extension = {{"id", id}, {"started", true}, {"via", "code-server-cli"}};
    }
  }

  bool installed = co_await exec_ok(machine, provider->detect_cmd);
  json error = nullptr;
  const std::string command = installed ? std::string() : cli_install_command(*provider);
  if (!command.empty()) {
    base::log("[agents] install {}: running the CLI installer", key);
    const ExecOutcome ran = co_await editor_exec_in(machine, command);
    installed = co_await exec_ok(machine, provider->detect_cmd);
    const std::string excerpt = excerpt_of(ran);
    base::log("[agents] install {}: cli={} ({})", key, installed, excerpt);
    // Why the tool is still missing: the installer's own words, a digest refusal included.
    if (!installed) error = excerpt;
  }
  facts_note(machine, key, installed,
             provider->ext_ids.empty() ? std::optional<bool>(false) : std::optional<bool>());
  co_return json{{"cli", installed}, {"error", error},         {"extension", extension},
                 {"installed", installed}, {"key", key}, {"ok", true}};
}

}  // namespace td::agents::harness
