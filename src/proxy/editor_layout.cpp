#include "proxy/editor_layout.h"

namespace td::proxy {
namespace {

constexpr std::string_view kLayoutApi = "The editor layout API";

}  // namespace

void restore_layout_if_empty(std::string_view, std::string_view) {}

boost::asio::awaitable<ProxyResponse> handle_workspace_api(net::Request&, std::string_view) {
  co_return not_available(kLayoutApi);
}

boost::asio::awaitable<ProxyResponse> handle_panel_api(net::Request&, std::string_view) {
  co_return not_available("The panel web-view bridge");
}

ProxyResponse panel_catalog_answer() { return not_available("The panel catalogue"); }

std::string window_mode() { return "webview"; }

std::size_t layout_event_clients() { return 0; }

LayoutOwner last_layout_owner() { return {}; }

}  // namespace td::proxy
