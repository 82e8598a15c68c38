/*
 * Builds addresses of embedded pages and reduces URLs to a normalised origin, so that origins can
 * be compared as plain strings. is_shell_page_origin relies on that: it normalises its input
 * through origin_of and then looks for an exact match in the fixed list.
 */
#include "shell/origins.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace td::shell {

namespace {

// An empty result means the scheme has no known default, so origin_of keeps whatever port is
// given.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

}  // namespace

std::string app_url(std::string_view path) {
  std::string url(kAppOrigin);
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

std::optional<std::string> origin_of(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = base::to_lower(url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // A backslash ends the authority too, as browsers treat it like a slash in http URLs; otherwise
  // the host read here could differ from the one they contact.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // An IPv6 host contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  std::string origin = scheme + "://" + base::to_lower(host);
  if (!port.empty() && port != default_port(scheme)) origin += ":" + std::string(port);
  return origin;
}

bool is_shell_page_origin(std::string_view url_or_origin) {
  const auto origin = origin_of(url_or_origin);
  return origin && std::find(kShellPageOrigins.begin(), kShellPageOrigins.end(), *origin) != kShellPageOrigins.end();
}

}  // namespace td::shell
