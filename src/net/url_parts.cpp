/*
 * Splits a URL into its parts with libcurl and judges whether its scheme and host are acceptable.
 * The judgement works on the parsed parts, never on the raw text.
 */
#include "net/url_parts.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "base/text.h"

namespace td::net {
namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A missing part and a failed read both give an empty string. libcurl allocates the value, so it
// is copied and then released with curl_free.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Host names compare without case; lowering here keeps every check from having to remember it.
  UrlParts parts{.scheme = part(u.get(), CURLUPART_SCHEME),
                 .host = base::to_lower(part(u.get(), CURLUPART_HOST)),
                 .port = 0,
                 .path = part(u.get(), CURLUPART_PATH),
                 .query = std::nullopt};
  char* query = nullptr;
  // Not read through part(), whose empty string could not tell a missing query from a present one.
  if (curl_url_get(u.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
    parts.query = query;
    curl_free(query);
  }
  const std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), parts.port);
  return parts;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool https_or_allowed_loopback_http(std::string_view url, bool allow_loopback_http) {
  const auto parts = parse_url(url);
  if (!parts) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && allow_loopback_http && is_loopback_host(parts->host));
}

}  // namespace td::net
