#pragma once

// The rules that keep the main window and granted popups on the application's own and local
// pages. Pure functions of the URL text and the port set, so they are tested without a display.
//
// "Is this address local / ours?" is answered by parsing the URL and comparing scheme, host and
// port exactly: http://localhost.attacker.example/ is not local.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/port_config.h"
#include "net/loopback_listen.h"

namespace td::app {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the URL has no authority
  int port = -1;       // -1 when the URL names none
};

// Parses an absolute URL; nullopt when it is not one.
std::optional<ParsedUrl> parse_url(std::string_view url);

// Exactly "localhost" or "127.0.0.1".
bool is_loopback_host(std::string_view host);

// The explicit port of an address on localhost or 127.0.0.1, whatever its scheme.
std::optional<std::uint16_t> extract_localhost_port(std::string_view url);

// http://localhost:<code_server>/proxy/<port>/<path, query and fragment of url>.
std::string rewrite_through_proxy(std::string_view url, std::uint16_t port, std::uint16_t code_server);

// What the main window's new-window policy does with a request.
struct NewWindowRoute {
  enum class Kind { popup, deny_silently, url_event };
  Kind kind = Kind::deny_silently;
  std::string trigger;  // url_event: "localhost_other", "localhost_known", "localhost_proxy", "external"
  std::string url;      // url_event: the address to send (rewritten for "localhost_proxy")
  std::optional<std::uint16_t> port;
};
// The editor's port counts as the editor's (a granted popup; the rewrite of other loopback ports
// through its proxy) only while `own_url` says this process holds the name an address names on
// its port: until the editor's front listens there, whoever else does would serve those pages. A
// loopback port is then sent as it was, and the editor's own address goes to the picker as a
// known port.
NewWindowRoute route_new_window(std::string_view url, const base::PortConfig& ports,
                                const std::function<bool(std::string_view url)>& own_url = net::own_loopback_url);

// The main web view's navigation policy: allow (true) or refuse.
enum class NavigationVerdict { allow, app_link, refuse };
NavigationVerdict main_navigation(std::string_view url);

// The main-frame load guard: true when a load that started at this URI is an outside page to stop.
bool main_frame_load_is_outside(std::string_view uri);

// A navigation inside a granted popup.
struct PopupNavDecision {
  bool stay = false;
  bool send_out = false;
  bool close_popup = false;
};
PopupNavDecision popup_nav_decision(std::string_view url, bool has_shown_a_page);

// A popup's own new-window request for this URL goes to the picker.
bool popup_child_goes_out(std::string_view url);

// "mailto", "tel", "sms" or "callto" when the link is an app link.
std::optional<std::string> linux_app_scheme(std::string_view link);

// The address an app link names: after the first ":", before "?" or "#", leading "//" removed,
// percent-decoded when that gives UTF-8.
std::string app_link_address(std::string_view link);

}  // namespace td::app
