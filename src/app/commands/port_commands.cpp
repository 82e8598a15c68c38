#include <fmt/format.h>

#include "ai/wiki/wiki_access.h"
#include "app/commands/app_commands.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/port_config.h"
#include "net/loopback_listen.h"
#include "net/url_parts.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::app {

namespace {

// The port set, with the editor extension's first port: the page probes the extension there
// (a whole-program test names another port than the product's 8821). In the configuration's own
// order, or with sorted keys.
template <class Json>
Json ports_json(const base::PortConfig& ports) {
  Json out = Json::parse(ports.to_json_compact());
  const auto& candidates = workspace::extension_settings().get()->candidates;
  if (!candidates.empty()) out["extension"] = candidates.front();
  return out;
}

// Whether listeners could be opened on 127.0.0.1 and [::1] at this port now, as our servers open
// theirs (so a port whose old connections linger counts as free, as POST /ports/check says; one
// whose other family another account holds does not).
bool port_bindable(std::uint16_t port) { return net::loopback_port_free(port).has_value(); }

constexpr const char* kDefaultIconSearchBase = "https://api.iconify.design";

// Where the icon picker searches icons by name: "base" of "icons.json" in the configuration folder,
// read afresh at each call, else the public icon service. The page fetches it itself and takes the
// answer as data only (names, and pictures it sanitises and draws as images), so besides https a
// plain http address on this computer's loopback is taken too: a stand-in of the service there.
std::string icon_search_base() {
  const auto file = base::config_dir() / "icons.json";
  const auto doc = base::read_json_file(file);
  if (doc.state != base::JsonFile::State::ok) {
    if (doc.state != base::JsonFile::State::missing) {
      base::log("[icons] {} could not be read ({}); using {}", base::debug_form(file), doc.error, kDefaultIconSearchBase);
    }
    return kDefaultIconSearchBase;
  }
  const auto it = doc.value.is_object() ? doc.value.find("base") : doc.value.end();
  if (it == doc.value.end() || !it->is_string()) return kDefaultIconSearchBase;
  std::string url = it->get<std::string>();
  while (url.ends_with('/')) url.pop_back();
  bool plain = !url.empty();
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\' || c == '?' || c == '#' || c == '@') plain = false;
  }
  if (plain && net::https_or_allowed_loopback_http(url, true)) return url;
  base::log("[icons] {} names an icon service that is not a plain https address; using {}", base::debug_form(file),
            kDefaultIconSearchBase);
  return kDefaultIconSearchBase;
}

}  // namespace

void add_port_commands(CommandHandlers& handlers) {
  handlers.emplace("get_runtime_ports", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return ports_json<nlohmann::ordered_json>(base::get_runtime_ports());
  });
  handlers.emplace("get_ports", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return nlohmann::ordered_json(ports_json<nlohmann::json>(base::get_runtime_ports()));
  });
  handlers.emplace("get_proxy_base_url", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return fmt::format("http://localhost:{}", base::get_runtime_ports().proxy);
  });
  // The wiki the dock and the widgets read: the configured base, checked as the native side's own
  // wiki requests check it, so the page never reaches a wiki the program would refuse.
  handlers.emplace("get_wiki_base", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return ai::wiki_settings().base;
  });
  handlers.emplace("get_icon_search_base", [](const CommandArgs&, const shell::AppHandle&) -> CommandResult {
    return icon_search_base();
  });
  handlers.emplace("check_port", [](const CommandArgs& args, const shell::AppHandle&) -> CommandResult {
    const auto port = static_cast<std::uint16_t>(args.integer("port"));
    const bool available = port_bindable(port);
    return nlohmann::json{{"port", port}, {"available", available}, {"in_use", !available}};
  });
  handlers.emplace("set_ports", [](const CommandArgs& args, const shell::AppHandle&) -> CommandResult {
    // POST /ports/set takes the same members the same way.
    auto next = base::PortConfig::load_from_disk().with_members(args.any("ports"));
    if (!next) return std::unexpected(next.error());
    const base::PortConfig& ports = *next;
    if (auto saved = ports.save(); !saved) return std::unexpected(saved.error());
    base::log("[ports] saved: code_server={} proxy={} control={} cdp={} host={} (applies next launch)",
              ports.code_server, ports.proxy, ports.control, ports.cdp, ports.hostname);
    return nullptr;
  });
}

}  // namespace td::app
