#include "workspace/network/environment_refresh.h"

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/dirs.h"
#include "base/editor_coordination.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "net/request_guard.h"
#include "workspace/network/networking_mode.h"
#include "workspace/network/scripts.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {
namespace {

constexpr std::string_view kRegistryDefault = "https://open-vsx.org";

std::atomic<bool>& dropin_restarted() {
  // The program has one workspace machine, so its drop-in restart is noted once per process.
  static std::atomic<bool> flag{false};
  return flag;
}

// The workspace's NAT gateway; the machine shares this computer's network, so every refresh
// empties it.
using NatGateway = base::Guarded<std::optional<std::string>>;
NatGateway& nat_gw() {
  // The program has one workspace machine, so one NAT gateway cached.
  static NatGateway value;
  return value;
}

bool usable_base(std::string_view url) {
  if (!url.starts_with("https://") || url.size() <= 8) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string ascii_alnum(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

}  // namespace

std::string default_extension_registry_base() { return std::string(kRegistryDefault); }

std::string extension_registry_base() {
  std::string base = default_extension_registry_base();
  const auto file = base::config_dir() / "extension-registry.json";
  auto doc = base::read_json_file(file);
  if (doc.state != base::JsonFile::State::ok || !doc.value.is_object()) return base;
  auto it = doc.value.find("base_url");
  if (it == doc.value.end()) return base;
  std::string url = it->is_string() ? it->get<std::string>() : std::string();
  while (url.ends_with('/')) url.pop_back();
  if (!it->is_string() || !usable_base(url)) {
    base::log("[env] {} names an extension registry that is not a plain https URL; using {}", file.string(), base);
    return base;
  }
  return url;
}

EnvironmentBlock environment_block(const base::PortConfig& ports, std::string_view mode, std::string_view registry_base,
                                   std::string_view host) {
  EnvironmentBlock block;
  block.proxy_url = fmt::format("http://127.0.0.1:{}", ports.proxy);
  block.control_url = fmt::format("http://127.0.0.1:{}", ports.control);
  const std::string proxy_uri = fmt::format("http://{{{{port}}}}.localhost:{}/", ports.proxy);
  const std::string shared_localhost = mode == "mirrored" ? "1" : "0";
  const std::pair<std::string_view, std::string_view> vars[] = {
      {"VELK_FERRIN_URL", block.proxy_url},     {"VELK_TESSAREN_URL", block.proxy_url},
      {"VELK_TD_CONTROL_URL", block.control_url}, {"VSCODE_PROXY_URI", proxy_uri},
      {"VELK_DESKTOP_MODE", "local"},           {"VELK_WSL_NETWORKING", mode},
      {"VELK_SHARED_LOCALHOST", shared_localhost},
  };
  for (const auto& [name, value] : vars) {
    if (!block.exports.empty()) block.exports += '\n';
    block.exports += fmt::format("export {}={}", name, value);
  }

  nlohmann::ordered_json gallery;
  gallery["serviceUrl"] = block.control_url + "/gallery";
  gallery["itemUrl"] = fmt::format("{}/vscode/item", registry_base);
  gallery["resourceUrlTemplate"] = fmt::format("{}/vscode/unpkg/{{publisher}}/{{name}}/{{version}}/{{path}}", registry_base);
  block.dropin = "[Service]\n";
  for (size_t i = 0; i < 4; ++i) block.dropin += fmt::format("Environment={}={}\n", vars[i].first, vars[i].second);
  block.dropin += fmt::format("Environment='EXTENSIONS_GALLERY={}'\n", gallery.dump());
  for (size_t i = 4; i < 7; ++i) block.dropin += fmt::format("Environment={}={}\n", vars[i].first, vars[i].second);

  nlohmann::ordered_json json_ports;
  json_ports["hostname"] = host;
  json_ports["control"] = ports.control;
  json_ports["proxy"] = ports.proxy;
  json_ports["cdp"] = ports.cdp;
  json_ports["code_server"] = ports.code_server;
  block.ports_json = json_ports.dump();
  return block;
}

std::uint32_t read_refresh_output(std::string_view output, std::uint16_t proxy_port) {
  const auto has = [&](std::string_view marker) { return output.find(marker) != std::string_view::npos; };
  if (has("BIND-LOCALHOST")) {
    base::log("[env] code-server moved from 0.0.0.0 to 127.0.0.1 (localhost only) and restarted");
    dropin_restarted().store(true);
    base::note_code_server_restart("its bind address moved to loopback");
  }
  const bool oom_dropin = has("OOM-DROPIN"), oom_live = has("OOM-LIVE");
  if (oom_dropin || oom_live) {
    base::log("[env] code-server OOM priority set to -900 (drop-in {}, live {})", oom_dropin, oom_live);
  }
  if (has("DROPIN-UPDATED")) {
    base::log("[env] code-server systemd env drop-in updated (proxy :{}) — service restarted so child shells inherit",
              proxy_port);
    dropin_restarted().store(true);
    base::note_code_server_restart("its environment drop-in changed");
  }
  std::string_view last = last_nonempty_line(output);
  if (last.starts_with('+')) last.remove_prefix(1);
  std::uint32_t count = 0;
  auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), count);
  if (last.empty() || error != std::errc() || end != last.data() + last.size()) return 0;
  return count;
}

std::expected<std::uint32_t, std::string> refresh_distro_env(const base::PortConfig& ports) {
  const std::string mode = ascii_alnum(live_networking_mode());
  base::set_live_wsl_net_mode(mode);
  base::set_ipv6_blocks_mirrored(mode == "mirrored" ? false : ipv6_blocks_mirrored());
  if (mode == "mirrored") {
    {
      std::lock_guard lock(nat_gw().mutex);
      nat_gw().value.reset();
    }
    net::set_nat_host(std::nullopt);
  }

  std::string host = "127.0.0.1";
  {
    std::lock_guard lock(nat_gw().mutex);
    if (nat_gw().value) host = *nat_gw().value;
  }
  const EnvironmentBlock block = environment_block(ports, mode, extension_registry_base(), host);
  const std::string script = script_with_values(
      scripts::refresh_env(), {
                                  {"TD_EXPORTS", base::base64_encode(block.exports)},
                                  {"TD_DROPIN", base::base64_encode(block.dropin)},
                                  {"TD_PORTS_JSON", base::base64_encode(block.ports_json)},
                                  {"TD_CONTROL_URL", base::base64_encode(block.control_url)},
                                  {"TD_PROXY_URL", base::base64_encode(block.proxy_url)},
                                  {"TD_OOM_PRELOAD", base::base64_encode(scripts::td_oom_reset())},
                                  // While the set-up cascade owns the editor, its bind address is left alone.
                                  {"TD_BIND_FIX", base::cascade_active() ? "" : "1"},
                              });
  auto ran = dexec_root(expansion_proof(script));
  return read_refresh_output(ran ? std::string_view(*ran) : std::string_view(), ports.proxy);
}

bool take_dropin_restart() { return dropin_restarted().exchange(false); }

std::string workspace_host_url(std::uint16_t port) {
  std::lock_guard lock(nat_gw().mutex);
  if (nat_gw().value) return fmt::format("http://{}:{}", *nat_gw().value, port);
  return fmt::format("http://127.0.0.1:{}", port);
}


}  // namespace td::workspace
