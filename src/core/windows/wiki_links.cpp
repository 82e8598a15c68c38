#include "core/windows/wiki_links.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url_parts.h"

namespace td::windows {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> session_token() {
  auto text = base::read_text_file(base::dirs_path("tessaren-session.txt"));
  if (!text) return std::nullopt;
  std::string token(base::trim(*text));
  if (token.empty()) return std::nullopt;
  return token;
}

// The link the service answered with: "url", "logged_in_url", or data.logged_in_url.
std::optional<std::string> link_in(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  for (const char* key : {"url", "logged_in_url"}) {
    if (auto it = answer.find(key); it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  if (auto data = answer.find("data"); data != answer.end() && data->is_object()) {
    if (auto it = data->find("logged_in_url"); it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// The blocking half: the mint request and the reading of its answer.
std::optional<std::string> mint(const WikiLinkSettings& settings, const std::string& host, const std::string& next,
                                const std::string& token) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = settings.port == 443 ? fmt::format("https://{}/api/auth/browser-session", host)
                                     : fmt::format("https://{}:{}/api/auth/browser-session", host, settings.port);
  request.protocols = "https";
  request.follow_redirects = false;
  request.timeout = settings.timeout;
  request.connect_timeout = settings.timeout;
  request.ca_file = settings.ca_file;
  request.headers.add("authorization", "Bearer " + token);
  request.headers.add("Content-Type", "application/json");
  request.body = nlohmann::json{{"next", next}}.dump();
  auto answer = net::fetch(request);
  if (!answer) return std::nullopt;
  if (answer->status < 200 || answer->status > 299) {
    base::log("[sso-login] {} mint failed HTTP {} for {} (opening logged out)", host, answer->status_line, next);
    return std::nullopt;
  }
  const auto link = link_in(nlohmann::json::parse(answer->body, nullptr, false));
  // Only an https link is opened: the link signs the user in and must not travel in the clear.
  if (!link || !net::parse_url(*link) || net::parse_url(*link)->scheme != "https") return std::nullopt;
  // The link itself works once as a credential: it is never logged.
  base::log("[sso-login] {} minted single-use login link for {}", host, next);
  return with_next(*link, next);
}

}  // namespace

std::string WikiLinkSettings::ca_bundle_from_environment() {
  return base::test_switch_or_empty(base::TestSwitch::ca_bundle);
}


std::optional<std::string> next_path_of(std::string_view url) {
  const auto parts = net::parse_url(url);
  if (!parts) return std::nullopt;
  std::string next = parts->path.empty() ? "/" : parts->path;
  if (parts->query) next += "?" + *parts->query;
  return next;
}

std::string with_next(std::string link, std::string_view next) {
  if (link.find("next=") != std::string::npos || next == "/") return link;
  return link + "&next=" + percent_encoded(next);
}

boost::asio::awaitable<std::optional<std::string>> signed_in_wiki_link(std::string url, WikiLinkSettings links) {
  const auto settings = std::make_shared<const WikiLinkSettings>(std::move(links));
  const auto parts = net::parse_url(url);
  if (!parts || parts->host.empty()) co_return std::nullopt;
  if (parts->host != base::to_lower(settings->wiki_host) && parts->host != base::to_lower(settings->forum_host)) {
    co_return std::nullopt;
  }
  // Already a sign-in link.
  if (parts->path.starts_with("/auth/browser-session")) co_return std::nullopt;
  const auto token = session_token();
  if (!token) co_return std::nullopt;
  const auto next = next_path_of(url);
  if (!next) co_return std::nullopt;
  auto ask = [settings, host = parts->host, next = *next, token = *token] { return mint(*settings, host, next, token); };
  co_return co_await base::post_blocking("wiki-sign-in-link", std::move(ask));
}

}  // namespace td::windows
