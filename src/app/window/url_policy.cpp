/*
 * Sorts addresses for the main window and its popups: keep the page, open a popup, hand the
 * address out, treat it as an app link, or drop it. The http(s) decisions go through parse_url,
 * which lowers scheme and host so that later checks are plain equality, while about:, data: and
 * app links are matched on the raw text because they carry no host. Nothing is remembered between
 * calls, so the functions can be called in any order. The one answer not taken from the arguments'
 * text and ports is own_url, which route_new_window asks about the editor's address.
 */
#include "app/window/url_policy.h"

#include <glib.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/utf8.h"
#include "shell/gobject_ptr.h"
#include "shell/origins.h"

namespace td::app {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool is_http(const ParsedUrl& url) { return url.scheme == "http" || url.scheme == "https"; }

// The shell's own pages: its scheme, and the http(s) forms of its page host.
bool is_app_scheme(const ParsedUrl& url) { return url.scheme == shell::kAppScheme; }
bool is_page_host(const ParsedUrl& url) { return is_http(url) && url.host == shell::kAppPageHost; }
bool is_http_loopback(const ParsedUrl& url) { return url.scheme == "http" && is_loopback_host(url.host); }

// about: and data: are recognised by their scheme; they need not parse as URLs with a host.
bool has_scheme(std::string_view url, std::string_view scheme) {
  // Only the URL side is lowered, so the scheme must be passed in lower case. The strict size test
  // keeps the index of the colon in range: "ABOUT:blank" matches "about", the bare word "about"
  // does not.
  return url.size() > scheme.size() && url[scheme.size()] == ':' && base::to_lower(url.substr(0, scheme.size())) == scheme;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  // g_uri_parse needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  shell::GErrorOut error;
  const std::unique_ptr<GUri, decltype(&g_uri_unref)> owned(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, error.out()),
                                                            g_uri_unref);
  GUri* uri = owned.get();
  if (!uri) return std::nullopt;
  ParsedUrl parsed;
  // GLib returns null for a part the URL lacks, such as the host of "mailto:a@b", so an empty
  // string stands in before lowering.
  parsed.scheme = base::to_lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  parsed.host = base::to_lower(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
  parsed.port = g_uri_get_port(uri);
  return parsed;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

std::optional<std::uint16_t> extract_localhost_port(std::string_view url) {
  const auto parsed = parse_url(url);
  // The range check comes before the narrowing cast, so -1 cannot turn into 65535. No value
  // therefore means either a foreign host or a loopback address without an explicit port.
  if (!parsed || !is_loopback_host(parsed->host) || parsed->port < 0 || parsed->port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(parsed->port);
}

std::string rewrite_through_proxy(std::string_view url, std::uint16_t port, std::uint16_t code_server) {
  // Everything after the third "/" (scheme "//" authority "/").
  std::string_view rest;
  std::size_t at = 0;
  int slashes = 0;
  for (; at < url.size() && slashes < 3; ++at) slashes += url[at] == '/';
  if (slashes == 3) rest = url.substr(at);
  return "http://localhost:" + std::to_string(code_server) + "/proxy/" + std::to_string(port) + "/" + std::string(rest);
}

NewWindowRoute route_new_window(std::string_view url, const base::PortConfig& ports,
                                const std::function<bool(std::string_view url)>& own_url) {
  const auto parsed = parse_url(url);
  const auto port = extract_localhost_port(url);
  // own_url is asked only once the port equals the editor's.
  if (has_scheme(url, "about") || (port && *port == ports.code_server && own_url(url))) {
    return {NewWindowRoute::Kind::popup, "", std::string(url), port};
  }
  if (!parsed || !is_http(*parsed)) return {NewWindowRoute::Kind::deny_silently, "", "", std::nullopt};
  if (is_loopback_host(parsed->host)) {
    if (!port) return {NewWindowRoute::Kind::url_event, "localhost_other", std::string(url), std::nullopt};
    // This must come before the proxy rewrite: the editor's own address arrives here when own_url
    // refused it, and would otherwise be wrapped in a proxy path on its own port.
    const std::array<std::uint16_t, 6> known = {ports.code_server, ports.proxy, ports.control, ports.cdp, 1420, 8770};
    if (std::find(known.begin(), known.end(), *port) != known.end()) {
      return {NewWindowRoute::Kind::url_event, "localhost_known", std::string(url), port};
    }
    // Through the editor's proxy only while the editor's address is this process's.
    const std::string editor = "http://localhost:" + std::to_string(ports.code_server) + "/";
    // The trigger and the port are the same whether or not the address was rewritten; only the url
    // field differs.
    return {NewWindowRoute::Kind::url_event, "localhost_proxy",
            own_url(editor) ? rewrite_through_proxy(url, *port, ports.code_server) : std::string(url), port};
  }
  return {NewWindowRoute::Kind::url_event, "external", std::string(url), std::nullopt};
}

NavigationVerdict main_navigation(std::string_view url) {
  if (has_scheme(url, "data") || has_scheme(url, "about")) return NavigationVerdict::allow;
  const auto parsed = parse_url(url);
  if (parsed && (is_app_scheme(*parsed) || is_page_host(*parsed) || is_http_loopback(*parsed))) {
    return NavigationVerdict::allow;
  }
  // Tested after the application's own pages and before the final refusal, which would otherwise
  // swallow mailto: and the like.
  if (linux_app_scheme(url)) return NavigationVerdict::app_link;
  // Any http(s) host passes at this stage; main_frame_load_is_outside is the function that tells
  // outside pages apart.
  if (parsed && is_http(*parsed)) return NavigationVerdict::allow;
  return NavigationVerdict::refuse;
}

bool main_frame_load_is_outside(std::string_view uri) {
  if (uri.size() < 7 || has_scheme(uri, "about") || has_scheme(uri, "data")) return false;
  const auto parsed = parse_url(uri);
  if (!parsed || !is_http(*parsed)) return false;
  if (is_http_loopback(*parsed)) return false;
  if (parsed->scheme == "http" && parsed->host == shell::kAppPageHost) return false;
  return true;
}

PopupNavDecision popup_nav_decision(std::string_view url, bool has_shown_a_page) {
  if (has_scheme(url, "about") || has_scheme(url, "data")) return {true, false, false};
  const auto parsed = parse_url(url);
  if (!parsed) return {};
  // Under the application's scheme only the host "localhost" stays; another host there falls
  // through to the empty decision, which neither stays nor goes out.
  if (is_http_loopback(*parsed) || is_page_host(*parsed) ||
      (is_app_scheme(*parsed) && parsed->host == "localhost")) {
    return {true, false, false};
  }
  // An outside page is sent out, and a popup that has shown nothing yet is closed with it, so no
  // blank window is left. After a first page the popup stays open.
  if (is_http(*parsed)) return {false, true, !has_shown_a_page};
  return {};
}

bool popup_child_goes_out(std::string_view url) {
  const auto parsed = parse_url(url);
  return parsed && is_http(*parsed) && !is_loopback_host(parsed->host);
}

std::optional<std::string> linux_app_scheme(std::string_view link) {
  if (link.size() < 4) return std::nullopt;
  // Eight bytes cover the longest prefixes, "mailto:" and "callto:" at seven, so a long link is
  // not lowered whole. "TEL:+123" gives "tel".
  std::size_t cut = std::min<std::size_t>(8, link.size());
  // Byte 8 inside a multi-byte character: the whole link.
  if (!base::is_utf8_boundary(link, cut)) cut = link.size();
  const std::string head = base::to_lower(link.substr(0, cut));
  for (std::string_view scheme : {"mailto", "tel", "sms", "callto"}) {
    if (head.starts_with(std::string(scheme) + ":")) return std::string(scheme);
  }
  return std::nullopt;
}

std::string app_link_address(std::string_view link) {
  std::string_view text = link;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) text = text.substr(colon + 1);
  text = text.substr(0, text.find_first_of("?#"));
  while (starts_with(text, "//")) text.remove_prefix(2);
  const std::string decoded = base::percent_decode(text);
  // Escapes that decode to bytes of no UTF-8 text, or to a NUL, leave the address as it came.
  if (!base::is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::string(text);
  return decoded;
}

}  // namespace td::app
