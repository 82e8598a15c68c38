#include "proxy/outward/webview_hosts.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "control/caller_peers.h"
#include "net/body_stream.h"
#include "net/caller_fetch.h"
#include "net/fetch_stream.h"
#include "net/fetch_turns.h"
#include "net/http_client.h"
#include "net/origins.h"
#include "proxy/outward/scripts.h"

namespace td::proxy {

namespace {

std::optional<unsigned> base32_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a');
  if (c >= '2' && c <= '7') return static_cast<unsigned>(c - '2' + 26);
  return std::nullopt;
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
  if (!base::is_valid_utf8(origin)) return std::nullopt;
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

std::string wvp_label(std::string_view origin) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string plain;
  std::uint32_t bits = 0;
  unsigned pending = 0;
  for (unsigned char byte : origin) {
    bits = (bits << 8) | byte;
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      plain.push_back(kAlphabet[(bits >> pending) & 0x1F]);
    }
  }
  if (pending > 0) plain.push_back(kAlphabet[(bits << (5 - pending)) & 0x1F]);
  std::string label;
  for (std::size_t at = 0; at < plain.size(); at += 60) {
    if (!label.empty()) label.push_back('.');
    label += plain.substr(at, 60);
  }
  return label;
}

std::string inject_webview_script(std::string_view html, const std::string& origin) {
  std::string script(webview_report_script());
  const std::string literal = nlohmann::json(origin).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto at = script.find("__ORIGIN__"); at != std::string::npos) script.replace(at, 10, literal);
  const std::string tag = "<script>" + script + "</script>";
  std::string text = base::utf8_lossy(html);
  const std::string lower = base::to_lower(text);
  std::size_t insert_at = 0;
  if (auto head = lower.find("<head"); head != std::string::npos) {
    if (auto close = lower.find('>', head); close != std::string::npos) insert_at = close + 1;
  }
  text.insert(insert_at, tag);
  return text;
}

namespace {

ProxyResponse bad_gateway(std::string message) {
  return net::Response::text(502, std::move(message), "text/plain; charset=utf-8");
}

bool value_is_clean(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

bool is_dropped_request_header(std::string_view name) {
  for (std::string_view dropped : {"host", "origin", "referer", "accept-encoding", "upgrade", "connection",
                                   "keep-alive", "proxy-connection", "te", "transfer-encoding", "content-length"}) {
    if (base::iequals(name, dropped)) return true;
  }
  return false;
}

bool is_dropped_response_header(std::string_view name) {
  for (std::string_view dropped : {"x-frame-options", "content-security-policy", "content-security-policy-report-only",
                                   "strict-transport-security", "alt-svc", "connection", "keep-alive",
                                   "transfer-encoding", "content-length"}) {
    if (base::iequals(name, dropped)) return true;
  }
  return false;
}

// At most `count` pieces of the text split at "/", the last holding the rest.
std::vector<std::string_view> split_slash(std::string_view text, std::size_t count) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < count) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(text.substr(0, slash));
    text.remove_prefix(slash + 1);
  }
  parts.push_back(text);
  return parts;
}

std::string rewrite_location(const std::string& value, const std::string& origin, const std::string& port_suffix) {
  if (value.starts_with(origin)) {
    const std::string rest = value.substr(origin.size());
    return rest.empty() ? "/" : rest;
  }
  if (!value.starts_with("http://") && !value.starts_with("https://")) return value;
  const auto parts = split_slash(value, 4);
  const std::string other = std::string(parts[0]) + "/" + std::string(parts[1]) + "/" + std::string(parts[2]);
  const std::string path = parts.size() > 3 ? "/" + std::string(parts[3]) : "/";
  return "http://" + wvp_label(other) + ".wvp.localhost" + port_suffix + path;
}

std::string rewrite_set_cookie(std::string_view value) {
  std::string out;
  for (std::string_view rest = value;;) {
    const std::size_t semi = rest.find(';');
    std::string piece(base::trim(rest.substr(0, semi)));
    const bool drop = base::istarts_with(piece, "domain=") || base::iequals(piece, "secure");
    if (base::iequals(piece, "samesite=none")) piece = "SameSite=Lax";
    if (!drop) {
      if (!out.empty()) out += "; ";
      out += piece;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

bool all_ascii(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; at < text.size(); ++at) {
    if ((bytes[at] & 0x80) != 0) return false;
  }
  return true;
}

// The text as UTF-8, every invalid sequence replaced; most pieces of most pages are plain ASCII
// and are copied as they are.
std::string as_utf8(std::string_view text) { return all_ascii(text) ? std::string(text) : base::utf8_lossy(text); }

bool has_head_tag(std::string_view html) {
  const std::string lower = base::to_lower(html);
  const std::size_t head = lower.find("<head");
  return head != std::string::npos && lower.find('>', head) != std::string::npos;
}

// An HTML body passed on as it arrives with the report script in it. Only its start is held, until
// the "<head...>" tag has come (at most `window` bytes: a head tag further in counts as none, and
// the script goes first); the rest passes straight on. The text goes out as UTF-8 with every
// invalid sequence replaced, a character cut between two pieces read whole.
class ScriptedHtml final : public net::BodyStream {
 public:
  ScriptedHtml(std::shared_ptr<net::BodyStream> upstream, std::string origin, std::size_t window)
      : upstream_(std::move(upstream)), origin_(std::move(origin)), window_(window) {}

  boost::asio::awaitable<std::expected<std::string_view, std::string>> next() override {
    for (;;) {
      if (ended_) co_return std::string_view{};
      auto piece = co_await upstream_->next();
      if (!piece) co_return std::unexpected(piece.error());
      const bool end = piece->empty();
      pending_.append(*piece);
      if (!injected_ && !end && pending_.size() < window_ && !has_head_tag(pending_)) continue;
      const std::string_view whole = end ? std::string_view(pending_) : base::utf8_without_cut_tail(pending_);
      out_ = injected_ ? as_utf8(whole) : inject_webview_script(whole, origin_);
      injected_ = true;
      pending_.erase(0, whole.size());
      if (end) {
        ended_ = true;
        co_return std::string_view(out_);  // the last piece; an empty one ends the body at once
      }
      if (!out_.empty()) co_return std::string_view(out_);
    }
  }

 private:
  std::shared_ptr<net::BodyStream> upstream_;
  std::string origin_;
  std::size_t window_;
  std::string pending_;
  std::string out_;
  bool injected_ = false;
  bool ended_ = false;
};

// The request body's length as its head says: its content-length, none for a chunked body, 0
// for no body at all.
std::optional<std::uint64_t> body_length(const net::Request& request) {
  if (request.header("transfer-encoding")) return std::nullopt;
  const auto declared = request.header("content-length");
  if (!declared) return 0;
  std::uint64_t length = 0;
  const std::string_view text = base::trim(*declared);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  return error == std::errc() && end == text.data() + text.size() ? length : 0;
}

}  // namespace

boost::asio::awaitable<ProxyResponse> proxy_wvp(net::Request& request, const std::string& origin,
                                                net::CallerFetches& fetches) {
  std::string port_suffix;
  if (auto host = request.header("host"); host && net::is_visible_ascii(*host)) {
    if (auto colon = host->rfind(':'); colon != std::string_view::npos) port_suffix = std::string(host->substr(colon));
  }
  const std::string upstream_url = origin + std::string(request.target.empty() ? "/" : request.target);

  net::HttpRequest upstream;
  upstream.method = request.method;
  upstream.url = upstream_url;
  for (const auto& field : request.headers) {
    if (is_dropped_request_header(field.name) || !value_is_clean(field.value)) continue;
    upstream.headers.add(field.name, field.value);
  }
  upstream.headers.add("accept-encoding", "identity");
  if (request.header("origin")) upstream.headers.add("origin", origin);
  if (auto referer = request.header("referer"); referer && net::is_visible_ascii(*referer)) {
    const auto parts = split_slash(*referer, 4);
    upstream.headers.add("referer", origin + "/" + std::string(parts.size() > 3 ? parts[3] : std::string_view{}));
  }
  if (request.header("upgrade")) {
    co_return bad_gateway("The Web View proxy does not carry WebSockets; turn proxy mode off for this page.");
  }
  upstream.follow_redirects = false;
  const net::CallerFetchLimits& limits = fetches.limits();
  upstream.timeout = limits.proxy_limit;
  upstream.connect_timeout = std::min(limits.connect_limit, limits.proxy_limit);
  // The page's own cookies and authorization go with it: they belong to this host, which stands
  // for the site the request goes to.
  net::guard_caller_connections(upstream, control::caller_peer_rule(limits.fixture_ports));

  // The turn comes first: a caller that waits for one, or is told there is none, has sent no more
  // than its head, and its body waits in the connection meanwhile.
  const std::string unreachable = "Tessaren's Web View proxy could not reach " + upstream_url + ": ";
  net::FetchTurn turn = co_await fetches.take_turn();
  if (!turn) {
    co_return net::Response::text(503, unreachable + "too many fetches at once", "text/plain; charset=utf-8");
  }
  // The body streams to the site as it arrives, through the relay's small buffer: the server holds
  // a web-view host's body to proxy_body_limit (a longer one gets 413, before anything is sent
  // when its length says so), and never to one of the turns its large JSON bodies take.
  net::BodyPieces body;
  const auto length = body_length(request);
  if (length != 0) {
    upstream.body_length = length;
    body = [&request] { return request.read_body_piece(); };
  }
  net::StartedFetch fetched = co_await net::start_fetch_stream(
      "web-view proxy", fetches.clock(), std::move(upstream),
      net::FetchStreamLimits{.buffer_bytes = limits.stream_buffer, .body_limit = limits.proxy_body_limit},
      std::move(turn), &fetches.threads(), std::move(body));
  if (fetched.request_body_error) co_return bad_gateway("could not read the request body: " + *fetched.request_body_error);
  if (!fetched.head) co_return bad_gateway(unreachable + fetched.failure->text());
  const net::ResponseHead& head = *fetched.head;
  if (head.content_length && *head.content_length > limits.proxy_body_limit) {
    co_return bad_gateway(fmt::format("reading {} failed: the answer is larger than {} bytes", upstream_url,
                                      limits.proxy_body_limit));
  }

  auto visible = [](std::optional<std::string_view> value) { return value && net::is_visible_ascii(*value); };
  const auto type = head.headers.get("content-type");
  const bool html = visible(type) && base::istarts_with(*type, "text/html");
  const auto encoding = head.headers.get("content-encoding");
  const bool encoded = visible(encoding) && !base::iequals(*encoding, "identity");

  ProxyResponse response;
  response.status = static_cast<unsigned>(head.status);
  for (const auto& field : head.headers) {
    if (is_dropped_response_header(field.name) || !net::is_visible_ascii(field.value)) continue;
    if (base::iequals(field.name, "location")) {
      response.headers.add(field.name, rewrite_location(field.value, origin, port_suffix));
    } else if (base::iequals(field.name, "set-cookie")) {
      response.headers.add(field.name, rewrite_set_cookie(field.value));
    } else {
      response.headers.add(field.name, field.value);
    }
  }
  // The head is passed on before the body has come: a body that fails part way ends the
  // connection, which the browser takes for a cut answer.
  if (html && !encoded) {
    response.body_stream = std::make_shared<ScriptedHtml>(std::move(fetched.body), origin, limits.stream_buffer);
  } else {
    response.body_stream = std::move(fetched.body);
  }
  co_return response;
}

}  // namespace td::proxy
