#include "proxy/dev_file_server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "net/http_server.h"
#include "net/origins.h"
#include "proxy/proxy_guard.h"

namespace td::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

std::string content_type_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "application/javascript"}, {"css", "text/css"},  {"svg", "image/svg+xml"},
      {"png", "image/png"},             {"ttf", "font/ttf"},  {"gif", "image/gif"},
      {"ico", "image/x-icon"},          {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},     {"woff", "font/woff"}, {"woff2", "font/woff2"}};
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

// The path lies inside the root once symbolic links and ".." are resolved.
bool resolves_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

fs::path choose_file(const fs::path& root, std::string_view rest) {
  const fs::path index = root / "index.html";
  if (rest.empty()) return index;
  const fs::path candidate = root / std::string(rest);
  for (const auto& part : fs::path(std::string(rest))) {
    if (part == "..") return index;
  }
  if (!resolves_inside(candidate, root)) return index;
  std::error_code ec;
  if (fs::is_directory(candidate, ec)) return candidate / "index.html";
  if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  return index;
}

asio::awaitable<net::HandlerResult> handle(net::Request request, fs::path root,
                                           std::shared_ptr<const RouterOptions> router) {
  if (request.path().starts_with("/api/")) co_return co_await handle_request(request, *router);
  co_return co_await dev_file_answer(request, root);
}

}  // namespace

std::optional<fs::path> find_dev_build_dir(const fs::path& base) {
  for (const fs::path& candidate : {base / "../../../build", base / "../../build", base / "../build", base / "build",
                                    fs::path("../build")}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(candidate / "index.html", ec))) {
      const fs::path canonical = fs::canonical(candidate, ec);
      return ec ? candidate : canonical;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<net::LoopbackAcceptors, fs::path>> bind_dev_file_server(const fs::path& base,
                                                                                std::uint16_t port) {
  auto root = find_dev_build_dir(base);
  if (!root) {
    base::log("[dev] No build/ directory found — dev file server not started. Build the web pages first "
              "(npm run build in web/).");
    return std::nullopt;
  }
  base::log("[dev] Serving build/ from {} on port {}", nlohmann::json(root->string()).dump(), port);
  // Both loopback families: the pages are opened as "localhost:1420", which reaches [::1] first.
  auto bound = net::bind_loopback(asio::any_io_executor(base::runtime().get_executor()), port);
  if (!bound) {
    base::log("[dev] dev file server bind failed: {}", bound.error().text());
    return std::nullopt;
  }
  return std::make_pair(std::move(*bound), std::move(*root));
}

asio::awaitable<net::Response> dev_file_answer(net::Request& request, const fs::path& root) {
  std::string_view rest = request.path();
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const fs::path file = choose_file(root, rest);
  auto read = [file] { return base::read_text_file(file); };
  auto bytes = co_await base::post_blocking("dev file", std::move(read));
  if (!bytes) {
    net::Response missing;
    missing.status = 404;
    missing.body = "Not Found";
    co_return missing;
  }
  net::Response found;
  found.headers.add("content-type", content_type_of(file));
  found.body = std::move(*bytes);
  co_return found;
}

asio::awaitable<void> serve_dev_file_server(net::LoopbackAcceptors listener, fs::path root, RouterOptions router) {
  auto server = std::make_shared<net::Server>();
  server->handler = [root, router = std::make_shared<const RouterOptions>(std::move(router))](net::Request request) {
    return handle(std::move(request), root, router);
  };
  server->options.access.check_peer = true;
  // The proxy's own Host and Origin rule (proxy_guard.h); the server writes the CORS origin.
  server->options.access.check_headers = true;
  server->options.header_rule = check_proxy_request;
  server->options.log_tag = "[dev]";
  for (;;) {
    auto connection = asio::make_strand(listener.v4.get_executor());
    auto accepted = co_await net::accept_either(listener, connection);
    if (!accepted) {
      base::log("Dev file server error: {}", accepted.error().message());
      co_return;
    }
    tcp::socket socket = std::move(*accepted);
    asio::co_spawn(
        connection,
        [](tcp::socket s, std::shared_ptr<const net::Server> srv) -> asio::awaitable<void> {
          (void)co_await net::serve_connection(std::move(s), std::move(srv));
        }(std::move(socket), server),
        asio::detached);
  }
}

bool start_dev_file_server(RouterOptions router) {
  if (!net::kDevelopmentBuild) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path base = ec || !exe.has_parent_path() ? fs::path(".") : exe.parent_path();
  auto bound = bind_dev_file_server(base);
  if (!bound) return false;
  base::spawn_task("dev-file-server", serve_dev_file_server(std::move(bound->first), std::move(bound->second), std::move(router)));
  return true;
}

}  // namespace td::proxy
