#include "ai/pages/devtools.h"

#include <fmt/format.h>

#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "webview/eval/debug_targets.h"
#include "webview/eval/frame_eval.h"
#include "webview/eval/iframe_eval.h"

namespace td::ai {
namespace {

using nlohmann::json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The endpoint's list on the blocking pool; none unless this user listens on the port.
std::optional<std::string> fetch_list(const base::PortConfig& ports) {
  if (!webview::cdp_listener_is_ours(ports.cdp)) return std::nullopt;
  net::HttpRequest request;
  request.url = fmt::format("http://{}:{}/json", ports.loopback_host(), ports.cdp);
  request.timeout = std::chrono::seconds(10);
  // The connection the list comes on is judged itself, whatever listened a moment before.
  request.check_connection = net::loopback_distrust;
  auto answer = net::fetch(request);
  if (!answer) return std::nullopt;
  return std::move(answer->body);
}

boost::asio::awaitable<std::optional<std::string>> fetch_list_async(base::PortConfig ports) {
  return base::post_blocking("devtools-targets", [ports = std::move(ports)] { return fetch_list(ports); });
}

}  // namespace

std::string workbench_address_pattern(const base::PortConfig& ports) {
  return fmt::format("localhost:{}/?folder=", ports.code_server);
}

std::string workbench_origin_pattern(const base::PortConfig& ports) {
  return fmt::format("localhost:{}", ports.code_server);
}

boost::asio::awaitable<std::optional<std::vector<DevtoolsTarget>>> devtools_target_list(base::PortConfig ports) {
  auto body = co_await fetch_list_async(std::move(ports));
  if (!body) co_return std::nullopt;
  const json list = json::parse(*body, nullptr, false);
  if (!list.is_array()) co_return std::nullopt;
  std::vector<DevtoolsTarget> targets;
  for (const auto& item : list) {
    DevtoolsTarget target;
    if (item.is_object()) {
      if (auto it = item.find("type"); it != item.end() && it->is_string()) target.type = it->get<std::string>();
      if (auto it = item.find("url"); it != item.end() && it->is_string()) target.url = it->get<std::string>();
      if (auto it = item.find("webSocketDebuggerUrl"); it != item.end() && it->is_string()) {
        target.socket = it->get<std::string>();
      }
    }
    targets.push_back(std::move(target));
  }
  co_return targets;
}

const DevtoolsTarget* devtools_first_target(const std::vector<DevtoolsTarget>& targets, std::string_view type,
                                            std::string_view needle) {
  for (const auto& target : targets) {
    if ((type.empty() || target.type == type) && contains(target.url, needle)) return &target;
  }
  return nullptr;
}

const DevtoolsTarget* devtools_shell_page(const std::vector<DevtoolsTarget>& targets) {
  for (const auto& target : targets) {
    if (target.type == "page" &&
        (contains(target.url, webview::app_page_host()) || contains(target.url, webview::kDevPageServer))) {
      return &target;
    }
  }
  return nullptr;
}

bool devtools_socket_allowed(std::string_view socket, const base::PortConfig& ports) {
  return webview::cdp_socket_on_endpoint(socket, ports);
}

boost::asio::awaitable<std::optional<net::TimedWebSocket>> devtools_connect(std::string socket,
                                                                           const base::PortConfig& ports,
                                                                           std::chrono::milliseconds limit) {
  if (!devtools_socket_allowed(socket, ports)) co_return std::nullopt;
  auto connected = co_await net::TimedWebSocket::connect(std::move(socket), limit, net::loopback_distrust);
  if (!connected) co_return std::nullopt;
  co_return std::move(*connected);
}

std::string devtools_command(std::int64_t id, std::string_view method, const json& params) {
  json command{{"id", id}, {"method", method}};
  if (!params.is_null()) command["params"] = params;
  return command.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool devtools_reply_to(const json& message, std::int64_t id) {
  if (!message.is_object()) return false;
  auto it = message.find("id");
  if (it == message.end()) return false;
  if (it->is_number_integer()) return it->get<std::int64_t>() == id;
  if (it->is_number_unsigned()) return id >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(id);
  return false;
}

std::optional<json> devtools_member(const json& value, std::initializer_list<std::string_view> path) {
  const json* at = &value;
  for (std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  return *at;
}

boost::asio::awaitable<std::optional<json>> devtools_counted_reply(net::TimedWebSocket& socket, std::int64_t id,
                                                                  int reads, std::chrono::milliseconds each) {
  for (int n = 0; n < reads; ++n) {
    auto event = co_await socket.next(each);
    if (event.kind != net::TimedWebSocket::Kind::text) co_return std::nullopt;
    json message = json::parse(event.data, nullptr, false);
    if (devtools_reply_to(message, id)) co_return message;
  }
  co_return std::nullopt;
}

}  // namespace td::ai
