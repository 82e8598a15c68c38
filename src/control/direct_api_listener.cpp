#include "control/direct_api_listener.h"

#include <atomic>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "net/loopback_listen.h"
#include "net/request_guard.h"

namespace td::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

net::Response direct_answer(unsigned status, std::string body) {
  net::Response response;
  response.status = status;
  response.headers.add("Content-Type", "application/json");
  response.headers.add("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.headers.add("Access-Control-Allow-Headers", "content-type");
  response.headers.add("Content-Length", "0");
  response.headers.add("Connection", "close");
  response.body = std::move(body);
  response.close = true;
  return response;
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct DirectApiConfig {
  std::string relay_url;
  std::function<base::PortConfig()> ports;
  std::string version;
  std::chrono::milliseconds relay_timeout;
};

asio::awaitable<net::HandlerResult> handle_direct(std::shared_ptr<const DirectApiConfig> config, net::Request request) {
  std::optional<std::string> origin = net::request_origin(request);
  if (request.method == "OPTIONS") co_return direct_answer(204, "");
  if (request.method == "GET" && request.target == "/health") {
    base::PortConfig ports = config->ports();
    nlohmann::json body = {{"control_port", ports.control}, {"ok", true},
                           {"proxy_port", ports.proxy},     {"service", "tessaren-desktop"},
                           {"transport", "direct-http"},    {"version", config->version}};
    co_return direct_answer(200, dump(body));
  }
  if (request.method == "GET" && request.target == "/status") {
    nlohmann::json body = {{"cli_required", direct_api_cli_verbs()}, {"ok", true}, {"service", "tessaren-desktop"}};
    co_return direct_answer(200, dump(body));
  }
  if (request.method == "POST" && request.target == "/command") {
    auto body = co_await request.read_body();
    if (!body) co_return direct_answer(400, dump({{"error", body.error()}, {"ok", false}}));
    // The control API sees the caller's Origin, so its own guard and gate judge the caller.
    net::Headers extra;
    if (origin) extra.add("Origin", *origin);
    auto relay = [config, text = std::move(*body), extra] {
      return net::post_json(config->relay_url, text, config->relay_timeout, extra);
    };
    auto relayed = co_await base::post_blocking("direct-api relay", std::move(relay));
    if (!relayed) co_return direct_answer(500, dump({{"error", relayed.error()}, {"ok", false}}));
    co_return direct_answer(200, std::move(*relayed));
  }
  nlohmann::json not_found = {{"endpoints", {"/health", "/status", "/command"}}, {"error", "Not Found"}};
  co_return direct_answer(404, dump(not_found));
}

void write_port_file(const std::optional<std::filesystem::path>& userprofile, const std::string& address) {
  std::optional<std::filesystem::path> home = userprofile;
  if (!home) {
    const char* env = std::getenv("USERPROFILE");
    if (!env) return;
    home = std::filesystem::path(env);
  }
  std::error_code ec;
  std::filesystem::create_directories(*home / ".velk", ec);
  (void)base::write_file_atomic(*home / ".velk" / "td-direct-api-port", address, 0644);
}

// The same label the application's start line shows: the version and the short commit id.
std::string build_label() {
  const auto& info = base::build_info();
  return fmt::format("{}+{}", info.version, std::string_view(info.sha).substr(0, 7));
}

std::atomic<std::uint16_t>& direct_api_bound_slot() {
  // The process has one direct API listener, so one bound port.
  static std::atomic<std::uint16_t> port{0};
  return port;
}

}  // namespace

const std::vector<std::string>& direct_api_cli_verbs() {
  static const std::vector<std::string> verbs = {
      "td_build",       "td_build_frontend", "td_build_native", "td_build_status",    "td_build_log",
      "td_build_tail",  "td_launch",         "td_stop",         "td_restart",         "td_status",
      "td_screenshot",  "td_eval",           "td_iframe_eval",  "td_log",             "td_container_exec",
      "td_browser_profiles", "td_open_url",  "td_reload_vscode",
  };
  return verbs;
}

std::expected<std::unique_ptr<DirectApiListener>, std::string> DirectApiListener::start(DirectApiOptions options) {
  std::unique_ptr<DirectApiListener> listener(new DirectApiListener());
  // Both loopback families, so that no other account's listener on [::1] answers a caller that
  // names this port "localhost"; the fallback port is one the system picks free of both.
  const asio::any_io_executor executor = listener->threads_.context().get_executor();
  auto bound = net::bind_loopback(executor, options.port);
  if (!bound) {
    base::log("[direct-api] :{} unavailable ({}): binding ephemeral fallback", options.port, bound.error().text());
    bound = net::bind_loopback(executor, 0);
    if (!bound) {
      base::log("[direct-api] ephemeral bind also failed, {}", bound.error().text());
      return std::unexpected(bound.error().text());
    }
  }
  listener->port_ = bound->port;
  const std::string address = fmt::format("127.0.0.1:{}", listener->port_);
  write_port_file(options.userprofile, address);
  base::log(
      "[direct-api] DEPRECATED shim on http://{}: use the control API's /direct/* routes; this listener is removed "
      "next release (see docs/PORTS-CONSOLIDATION.md)",
      address);

  auto config = std::make_shared<DirectApiConfig>();
  // The control API listens on the loopback address only; a host name that is not one of ours
  // (edited into ports.json) must not send the relayed commands somewhere else.
  base::PortConfig relay;
  relay.hostname = options.control_host;
  if (!base::is_loopback_hostname(options.control_host)) {
    base::log("[direct-api] the saved host name {} is not a loopback name of ours: relaying to {}",
              nlohmann::json(options.control_host).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              relay.loopback_host());
  }
  config->relay_url = fmt::format("http://{}:{}/container-exec", relay.loopback_host(), options.control_port);
  config->ports = options.ports ? options.ports : [] { return base::get_runtime_ports(); };
  config->version = options.version.empty() ? build_label() : options.version;
  config->relay_timeout = options.relay_timeout;

  auto server = std::make_shared<net::Server>();
  server->options.access = options.access;
  server->options.limits = options.limits;
  server->options.limits.body_bytes = 16 * 1024 * 1024;
  server->options.keep_alive = false;
  server->options.log_tag = "[direct-api]";
  server->handler = [config](net::Request request) { return handle_direct(config, std::move(request)); };
  net::spawn_accept_loop(std::move(*bound), std::move(server));
  return listener;
}

std::uint16_t direct_api_bound() { return direct_api_bound_slot().load(); }

std::expected<void, std::string> start_direct_api_listener(const std::string& hostname, std::uint16_t control_port) {
  DirectApiOptions options;
  options.control_host = hostname;
  options.control_port = control_port;
  auto listener = DirectApiListener::start(std::move(options));
  if (!listener) return std::unexpected(listener.error());
  direct_api_bound_slot().store((*listener)->port());
  (void)listener->release();  // serves for the rest of the process
  return {};
}

}  // namespace td::control
