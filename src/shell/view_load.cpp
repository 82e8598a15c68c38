/*
 * Loads addresses into a web view, sending those on the control port as a request with the
 * program's own header and all others as a plain load.
 */
#include "shell/view_load.h"

#include <string>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "base/port_config.h"
#include "shell/main_thread.h"

namespace td::shell {

bool is_control_address(std::string_view url) {
  // The port set the program's own addresses are built from.
  const std::uint16_t control = base::PortConfig::load().control;
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    const std::string origin = fmt::format("http://{}:{}", host, control);
    if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/' ||
                                    url[origin.size()] == '?' || url[origin.size()] == '#')) {
      return true;
    }
  }
  return false;
}

void load_in_view(WebKitWebView* view, std::string_view url) {
  expect_main_thread();
  if (!view) return;
  const std::string address(url);
  if (!is_control_address(url)) {
    webkit_web_view_load_uri(view, address.c_str());
    return;
  }
  WebKitURIRequest* request = webkit_uri_request_new(address.c_str());
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    // Only this first request carries the header; it is not a setting of the view.
    soup_message_headers_replace(headers, std::string(kOwnWebViewHeader).c_str(), std::string(kOwnWebViewValue).c_str());
  }
  webkit_web_view_load_request(view, request);
  g_object_unref(request);
}

}  // namespace td::shell
