#include "agents/harness/install.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "agents/harness/bar_facts.h"
#include "agents/harness/desktop_entry.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/host_app.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/request_inputs.h"
#include "agents/harness/upkeep.h"
#include "ai/mirror/agent_tools.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/module_info.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/dock_wire.h"
#include "core/workspace/exec/vscode_commands.h"
#include "workspace/network/wiki_service.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

std::string env_or(const std::string& name, std::string_view fallback) {
  const char* value = std::getenv(name.c_str());
  return value && *value ? std::string(value) : std::string(fallback);
}

boost::asio::awaitable<VerbAnswer> host_app_not_built(std::shared_ptr<shell::AppShell>, std::string, const Provider&) {
  co_return std::unexpected(
      Refused{RefusedCode::not_available, fmt::format("installing a host app is {}", base::kNotAvailable)});
}

boost::asio::awaitable<void> install_extension(std::string machine, std::string key, std::string id) {
  if (co_await extension_cli_install(machine, id, key)) co_return;
  base::log("[agents] install {}: asking velk-vscode instead", key);
  auto ask = [key] {
    (void)workspace::editor_http("/ai/install", json{{"type", key}, {"extension_only", true}}, std::chrono::seconds(15));
  };
  co_await base::post_blocking("agents extension install", ask);
}

// The installer's text, cut for the log; a failure is marked "ERR ".
std::string excerpt_of(const ExecOutcome& outcome) {
  const std::string text(base::trim(outcome ? *outcome : outcome.error()));
  const std::string cut(base::utf8_prefix(text, 120));
  return outcome ? cut : "ERR " + cut;
}

// One bridge verb off the run time: the reply, or why none.
boost::asio::awaitable<std::expected<json, std::string>> bridge_call(std::string verb, json args,
                                                                     std::chrono::milliseconds limit) {
  auto job = [send = bridge_verb(), verb = std::move(verb), args = std::move(args), limit] {
    return send(verb, args, limit);
  };
  co_return co_await base::post_blocking("agents host app install", std::move(job));
}

// The install status record: the JSON inside a string "output", else the reply itself.
json status_record(const json& reply) {
  if (reply.is_object() && reply.contains("output") && reply["output"].is_string()) {
    json inner = json::parse(reply["output"].get<std::string>(), nullptr, false);
    if (!inner.is_discarded()) return inner;
  }
  return reply;
}

std::string text_of(const json& record, const char* member) { return base::json_text_or(record, member, ""); }

// The arguments are made outside the coroutines (g++ 12 cannot keep a braced JSON of literals in
// a coroutine frame).
json plugin_install_args() {
  return json{{"manifestUrl", grok_plugin_manifest_url()}, {"reason", "Install Grok Bot from Tessaren's Your AIs"}};
}
json app_install_args() { return json{{"reason", "Install from Tessaren's Your AIs"}}; }
json dock_launch_args(const std::string& key) { return json{{"id", key}, {"relaunch", false}, {"timeoutSec", 240}}; }
json install_answer(bool ok, const std::string& key, const json& reply) {
  return json{{"key", key}, {"ok", ok}, {"reply", reply}, {"via", "dock"}};
}

}  // namespace

std::string grok_plugin_manifest_url() {
  return workspace::wiki_service().base_url + "/api/v1/pages/velk-bridge/files/plugins/grok/manifest.json";
}

boost::asio::awaitable<void> linux_host_app_install(Memory& memory, std::string machine, std::string key,
                                                    std::string host_app, base::Clock& clock,
                                                    HostAppInstaller::Options timing_options) {
  const HostAppInstaller::Options* timing = &timing_options;
  const auto readiness = co_await bridge_call(host_app + "_readiness", json::object(), timing->readiness_limit);
  const bool unknown = readiness ? is_unknown_verb_text(readiness->dump()) &&
                                       !(readiness->is_object() && readiness->contains("hostAppInstalled"))
                                 : is_unknown_verb_text(readiness.error());
  if (unknown && host_app == "grok") {
    const auto plugin = co_await bridge_call("bridge_install", plugin_install_args(), timing->plugin_limit);
    const bool has_status = plugin && plugin->is_object() && plugin->contains("status") && (*plugin)["status"].is_string();
    const std::string result = !plugin      ? std::string(base::utf8_prefix(plugin.error(), 120))
                               : has_status ? (*plugin)["status"].get<std::string>()
                                            : std::string("?");
    base::log("[agents] install {}: Velk Bridge bridge_install -> {}", key, result);
    forget_unknown_verb(memory, host_app);
  }
  const auto started =
      co_await bridge_call(host_app + "_install", app_install_args(), timing->install_limit);
  if (!started) {
    base::log("[agents] install {}: {}_install not started: {}", key, host_app, base::utf8_prefix(started.error(), 160));
    co_return;
  }
  std::optional<std::string> appimage;
  bool ended = false;
  for (int poll = 0; poll < timing->polls && !ended; ++poll) {
    co_await clock.sleep_for(timing->poll_wait);
    const auto reply = co_await bridge_call(host_app + "_install_status", json::object(), timing->status_limit);
    if (!reply) continue;
    const json record = status_record(*reply);
    const std::string state = text_of(record, "state");
    if (state == "done") {
      const json paths = record.value("paths", json());
      if (paths.is_array() && !paths.empty() && paths[0].is_string()) appimage = paths[0].get<std::string>();
      ended = true;
    } else if (state == "error" || state == "failed") {
      base::log("[agents] install {}: {}_install failed: {}", key, host_app, text_of(record, "error"));
      co_return;
    }
  }
  if (!appimage) {
    if (ended) {
      base::log("[agents] install {}: {}_install finished without an AppImage path", key, host_app);
    } else {
      base::log("[agents] install {}: {}_install did not finish in 15 minutes", key, host_app);
    }
    co_return;
  }
  auto make_entry = [path = *appimage] { return linux_desktop_entry_from_appimage(path); };
  const auto entry = co_await base::post_blocking("agents host app menu entry", make_entry);
  if (entry) {
    base::log("[agents] install {}: {} installed; menu entry {}", key, *appimage, *entry);
  } else {
    base::log("[agents] install {}: {} installed, but no menu entry: {}", key, *appimage, entry.error());
  }
  oracle_invalidate(memory, machine, key);
}

boost::asio::awaitable<VerbAnswer> HostAppInstaller::answer(std::shared_ptr<shell::AppShell> app, std::string machine,
                                                      const Provider& provider) const {
  // The request waits for the dock's launch (at most the dock limit); the app's own install
  // follows in the background whatever the dock said.
  const json reply = co_await boundaries_.dock.command(app, "launch", dock_launch_args(provider.key), options_.dock_limit);
  base::spawn_task("agents host app install",
                   linux_host_app_install(boundaries_.memory, machine, provider.key, provider.host_app,
                                          boundaries_.clock, options_));
  oracle_invalidate(boundaries_.memory, machine, provider.key);
  const bool ok = reply.is_object() && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
  co_return install_answer(ok, provider.key, reply);
}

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
  const std::string digest_refusal =
      fmt::format("the {} installer digest is not set to a SHA-256 digest: nothing was run", provider.display);
  const std::string checked = ai::pinned_install_command(url, sha256,
                                                         {.name = provider.display,
                                                          .mismatch = "installer digest mismatch",
                                                          .digest_refusal = digest_refusal,
                                                          .loopback_http = base::test_switch_on(base::TestSwitch::installer_http),
                                                          .args = pin.args});
  const std::string env = pin.env.empty() ? std::string() : fmt::format("export {}; ", pin.env);
  return fmt::format("{}( {}{}\n) 2>&1 | tail -n 3{}", provider.install_cmd, env, checked, provider.install_after);
}

boost::asio::awaitable<VerbAnswer> install_verb_answer(Memory& memory, std::shared_ptr<shell::AppShell> app,
                                                       std::string machine, json body) {
  if (!body.is_object() || !body.contains("key") || !body["key"].is_string()) {
    co_return std::unexpected(Refused{RefusedCode::bad_request, "missing 'key'"});
  }
  const std::string key = body["key"];
  const bool cli_only = body.contains("cli_only") && body["cli_only"].is_boolean() && body["cli_only"].get<bool>();
  const Provider* provider = find(key);
  if (!provider) co_return std::unexpected(unknown_agent(key));
  if (!provider->host_app.empty()) co_return co_await host_app_install().get()->answer(app, machine, *provider);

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
  const std::string command = installed ? std::string() : cli_install_command(*provider);
  if (!command.empty()) {
    base::log("[agents] install {}: running the CLI installer", key);
    const ExecOutcome ran = co_await editor_exec_in(machine, command);
    installed = co_await exec_ok(machine, provider->detect_cmd);
    const std::string excerpt = excerpt_of(ran);
    base::log("[agents] install {}: cli={} ({})", key, installed, excerpt);
  }
  facts_note(memory, machine, key, installed,
             provider->ext_ids.empty() ? std::optional<bool>(false) : std::optional<bool>());
  co_return json{{"cli", installed}, {"error", nullptr},         {"extension", extension},
                 {"installed", installed}, {"key", key}, {"ok", true}};
}

}  // namespace td::agents::harness
