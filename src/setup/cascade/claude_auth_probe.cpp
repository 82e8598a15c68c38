#include "setup/cascade/claude_auth_probe.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "cloud/wslconfig_ledger.h"
#include "net/http_client.h"
#include "workspace/network/networking_mode.h"

namespace td::setup {

std::optional<bool> claude_auth_state(const ControlClient& client, std::string_view control_base) {
  net::HttpRequest request;
  request.url = std::string(control_base) + "/claude/auth-status";
  request.timeout = client.timeout;
  request.connect_timeout = client.timeout;
  request.follow_redirects = false;
  request.protocols = "http";
  auto answer = net::fetch(request);
  if (!answer) return std::nullopt;
  const auto document = nlohmann::json::parse(answer->body, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto it = document.find("logged_in");
  if (it == document.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

boost::asio::awaitable<void> note_editor_loaded_if_mirrored() {
  auto ask = [] { return workspace::live_networking_mode(); };
  const std::string mode = co_await base::post_blocking("live-networking-mode", std::move(ask));
  if (mode == "mirrored") cloud::note_editor_loaded_on_mirrored();
}

}  // namespace td::setup
