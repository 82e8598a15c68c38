#include "proxy/outward/webview_hosts.h"

#include <algorithm>

namespace td::proxy {
namespace {

std::optional<unsigned> base32_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a');
  if (c >= '2' && c <= '7') return static_cast<unsigned>(c - '2' + 26);
  return std::nullopt;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_wvp_host(std::optional<std::string_view> host) {
  if (!host || !net::is_visible_ascii(*host)) return std::nullopt;
  std::string text(*host);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::size_t colon = text.rfind(':'); colon != std::string::npos && colon + 1 < text.size() &&
                                             std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                                                         text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    text.resize(colon);
  }
  constexpr std::string_view kSuffix = ".wvp.localhost";
  if (!text.ends_with(kSuffix)) return std::nullopt;
  std::string origin;
  std::uint32_t bits = 0;
  unsigned pending = 0;
  for (char c : std::string_view(text).substr(0, text.size() - kSuffix.size())) {
    if (c == '.') continue;
    auto value = base32_value(c);
    if (!value) return std::nullopt;
    bits = (bits << 5) | *value;
    pending += 5;
    if (pending >= 8) {
      pending -= 8;
      origin.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  if (!valid_utf8(origin)) return std::nullopt;
  std::string_view authority;
  if (origin.starts_with("https://")) {
    authority = std::string_view(origin).substr(8);
  } else if (origin.starts_with("http://")) {
    authority = std::string_view(origin).substr(7);
  } else {
    return std::nullopt;
  }
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  return origin;
}

boost::asio::awaitable<ProxyResponse> proxy_wvp(net::Request&, const std::string&) {
  // The outside site's own access-control headers would be the only ones here.
  co_return not_available(Cors{}, "The web-view proxy");
}

}  // namespace td::proxy
