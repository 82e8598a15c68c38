#include "control/static_page_routes.h"

#include <nlohmann/json.hpp>

#include "control/answers.h"
#include "control/pages.h"
#include "shell/page_files.h"

namespace td::control::routes {
namespace {

net::Response not_found_text() { return net::Response::text(404, "not found", "text/plain"); }

// Serves one file of the page build, chosen by a path relative to its root.
net::Response page_build_answer(std::string_view relative) {
  const std::shared_ptr<const shell::PageFiles> files = shell::page_files().get();
  if (!files->exists("/api-explorer.html")) {
    return ok_json({{"error", "no build dir with api-explorer.html (run the frontend build)"}, {"ok", false}});
  }
  auto file = page_build_file(relative);
  if (std::holds_alternative<BadPath>(file)) return ok_json({{"error", "bad path"}, {"ok", false}});
  const std::string& name = std::get<std::string>(file);
  if (name.empty()) return not_found_text();
  std::optional<std::string> bytes = files->read("/" + name);
  if (!bytes) return not_found_text();
  net::Response response = net::Response::text(200, std::move(*bytes), std::string(content_type_for(name)));
  if (name.ends_with(".html")) response.headers.add("content-security-policy", page_framing_policy());
  return response;
}

template <std::string_view (*Page)()>
boost::asio::awaitable<DispatchResult> held_page(RouteCall&) {
  co_return ok_html(std::string(Page()));
}

template <const std::string_view& File>
boost::asio::awaitable<DispatchResult> window_page(RouteCall&) {
  co_return page_build_answer(File);
}

constexpr std::string_view kSettingsWindow = "settings-window.html";
constexpr std::string_view kPortsWindow = "ports-window.html";
constexpr std::string_view kProfileWindow = "profile-window.html";
constexpr std::string_view kApiExplorer = "api-explorer.html";

}  // namespace

boost::asio::awaitable<DispatchResult> get_welcome_page(RouteCall& call) { return held_page<&welcome_page>(call); }
boost::asio::awaitable<DispatchResult> get_dock_launch_page(RouteCall& call) {
  return held_page<&dock_launch_page>(call);
}
boost::asio::awaitable<DispatchResult> get_orbital_loader_page(RouteCall& call) {
  return held_page<&orbital_loader_page>(call);
}
boost::asio::awaitable<DispatchResult> get_widget_launch_page(RouteCall& call) {
  return held_page<&widget_launch_page>(call);
}
boost::asio::awaitable<DispatchResult> get_settings_window(RouteCall& call) {
  return window_page<kSettingsWindow>(call);
}
boost::asio::awaitable<DispatchResult> get_ports_window(RouteCall& call) { return window_page<kPortsWindow>(call); }
boost::asio::awaitable<DispatchResult> get_profile_window(RouteCall& call) { return window_page<kProfileWindow>(call); }
boost::asio::awaitable<DispatchResult> get_api_explorer_window(RouteCall& call) {
  return window_page<kApiExplorer>(call);
}

boost::asio::awaitable<DispatchResult> get_favicon(RouteCall&) {
  net::Response response = net::Response::text(200, std::string(favicon_png()), "image/png");
  response.headers.add("cache-control", "public, max-age=86400");
  co_return response;
}

boost::asio::awaitable<DispatchResult> get_app_file(RouteCall& call) {
  co_return page_build_answer(call.path);
}

std::string_view content_type_for(std::string_view file) {
  std::size_t slash = file.rfind('/');
  std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view{} : base.substr(dot + 1);
  if (extension == "js") return "application/javascript";
  if (extension == "css") return "text/css";
  if (extension == "svg") return "image/svg+xml";
  if (extension == "png") return "image/png";
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "json") return "application/json";
  if (extension == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::variant<std::string, BadPath> page_build_file(std::string_view relative) {
  if (relative.find("..") != std::string_view::npos) return BadPath{};
  std::string joined;
  while (!relative.empty()) {
    std::size_t slash = relative.find('/');
    std::string_view segment = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

}  // namespace td::control::routes
