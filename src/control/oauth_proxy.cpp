#include "control/oauth_proxy.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cctype>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/request_readers.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "net/loopback_listen.h"
#include "net/peer_access.h"
#include "net/request_guard.h"
#include "net/url_parts.h"

namespace td::control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

constexpr std::size_t kRequestBuffer = 8192;
constexpr std::size_t kLoggedTarget = 100;
constexpr int kRedirectsFollowed = 10;
constexpr std::string_view kMarker = "redirect_uri=http://localhost:";
constexpr std::string_view kCompleteScript = "window.dispatchEvent(new CustomEvent('tessaren-claude-auth-complete'))";

// The charset parameter of a content type, without quotes; empty when there is none.
std::string charset_of(std::string_view content_type) {
  const std::string lower = base::to_lower(content_type);
  const auto at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = base::trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(base::trim(value));
}

// The bytes in the named encoding as UTF-8, malformed bytes as U+FFFD; none when iconv does not
// know the label.
std::optional<std::string> converted(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> closer(cd, ::iconv_close);
  std::string out;
  std::string input(bytes);
  char* in = input.data();
  std::size_t in_left = input.size();
  std::array<char, 4096> chunk{};
  while (in_left > 0) {
    char* dst = chunk.data();
    std::size_t dst_left = chunk.size();
    const std::size_t done = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk.data(), chunk.size() - dst_left);
    if (done != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // A malformed or cut sequence: one replacement character, and on past the byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = chunk.data();
  std::size_t dst_left = chunk.size();
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(chunk.data(), chunk.size() - dst_left);
  return out;
}

// The body as text: a byte-order mark decides the encoding (and is dropped), else the content
// type's charset, else UTF-8.
std::string body_text(std::optional<std::string_view> content_type, std::string_view body) {
  struct Mark {
    std::string_view bytes;
    const char* charset;
  };
  static constexpr std::array<Mark, 3> kMarks{Mark{"\xEF\xBB\xBF", "UTF-8"}, Mark{"\xFE\xFF", "UTF-16BE"},
                                              Mark{"\xFF\xFE", "UTF-16LE"}};
  for (const auto& mark : kMarks) {
    if (body.starts_with(mark.bytes)) {
      return converted(body.substr(mark.bytes.size()), mark.charset).value_or(base::utf8_lossy(body));
    }
  }
  const std::string charset = content_type ? charset_of(*content_type) : std::string();
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return base::utf8_lossy(body);
  return converted(body, charset).value_or(base::utf8_lossy(body));
}

std::string reason_phrase(long status) {
  if (status < 100 || status > 999) return "OK";
  const auto code = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (code == boost::beast::http::status::unknown) return "OK";
  std::string_view reason = boost::beast::http::obsolete_reason(code);
  return reason.empty() || reason.starts_with('<') ? "OK" : std::string(reason);
}

// The head fields of what one read brought, for the guard: lines "Name: value" after the first,
// up to the empty line (a head cut short by the read keeps what it has).
net::Request guard_view(std::string_view text, std::string target) {
  net::Request request;
  request.method = "GET";
  request.target = std::move(target);
  std::size_t at = text.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t next = text.find('\n', at + 1);
    std::string_view line = text.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.add(std::string(line.substr(0, colon)), std::string(base::trim(line.substr(colon + 1))));
    }
    at = next;
  }
  return request;
}

// The Host and Origin rules of every loopback server of ours; a repeated Host or Origin is
// refused rather than read as one of its values.
std::optional<net::Response> guard_refusal(const net::Request& request) {
  if (request.headers.count("host") > 1) return net::forbidden_control(net::kNonLocalHostRefusal);
  if (request.headers.count("origin") > 1) return net::forbidden_control(net::kCrossOriginRefusal);
  return net::check_request_headers(request);
}

std::string refusal_answer(const net::Response& refusal) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     refusal.status, reason_phrase(refusal.status), refusal.body.size(), refusal.body);
}

asio::awaitable<void> write_all(tcp::socket& socket, const std::string& answer) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The forwarded GET into the workspace: the browser's answer text. Redirects are followed only
// while they stay on the editor's port proxy; the workspace's answer never makes this side fetch
// another address (our own listeners, the network around us), so any other redirect goes back to
// the browser, which follows it itself as it would have without the proxy.
std::string forward(std::uint16_t port, const std::string& target, std::chrono::milliseconds limit,
                    const base::Clock& clock) {
  const base::PortConfig ports = base::PortConfig::load();
  const auto deadline = clock.now() + limit;
  std::string path = fmt::format("/proxy/{}{}", port, target);
  for (int hop = 0;; ++hop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
    if (left <= std::chrono::milliseconds::zero()) return proxy_error_answer("the forward ran out of time");
    net::HttpRequest request;
    request.url = fmt::format("http://localhost:{}{}", ports.code_server, path);
    request.protocols = "http";
    request.follow_redirects = false;
    request.timeout = left;
    request.connect_timeout = left;
    const std::uint16_t editor = ports.code_server;
    request.refuse_peer = [editor](std::string_view ip, std::uint16_t to) -> std::optional<std::string> {
      if (to != editor || !net::is_loopback_host(ip)) return std::string("not the editor's port proxy");
      return std::nullopt;
    };
    // The request carries the provider's sign-in code: the editor's listener must be the desktop
    // user's own or the workspace's, judged on the very connection.
    request.check_connection = net::loopback_distrust;
    auto answer = net::fetch(request);
    if (!answer) return proxy_error_answer(answer.error());
    const auto location = answer->headers.get("Location");
    if (!is_redirect(answer->status) || !location) {
      return browser_answer(answer->status, answer->headers.get("Content-Type"), answer->body);
    }
    if (auto next = editor_redirect_path(*location, path, ports.code_server, port)) {
      if (hop >= kRedirectsFollowed) return proxy_error_answer("more than 10 redirects");
      path = std::move(*next);
      continue;
    }
    base::log("[oauth-proxy] Handing a redirect off the editor back to the browser");
    if (auto handed = redirect_answer(answer->status, *location)) return *handed;
    return proxy_error_answer("the workspace answered a redirect to an unusable address");
  }
}

// The shell page hears that the sign-in has come back; whatever the control API answers.
void notify_page() {
  const base::PortConfig ports = base::PortConfig::load();
  const std::string url = fmt::format("http://{}:{}/eval", ports.loopback_host(), ports.control);
  (void)net::post_json(url, json{{"js", kCompleteScript}}.dump(), std::chrono::seconds(10));
}

// The next connection of either family; a failed accept is thrown as the single-family accept did.
asio::awaitable<tcp::socket> accept_next(net::LoopbackAcceptors& acceptors, asio::any_io_executor executor) {
  auto accepted = co_await net::accept_either(acceptors, std::move(executor));
  if (!accepted) throw boost::system::system_error(accepted.error());
  co_return std::move(*accepted);
}

asio::awaitable<void> run_proxy(std::uint16_t port, OAuthProxyOptions limits, base::Clock& clock,
                                OAuthProxy::Refusal refused) {
  auto executor = co_await asio::this_coro::executor;
  // Both loopback families: the provider sends the browser back to "localhost", which reaches
  // [::1] first; a port whose other family another account holds is not used.
  auto bound = net::bind_loopback(executor, port);
  if (!bound) {
    base::log("[oauth-proxy] Bind :{} failed: {}", port, bound.error().text());
    if (refused) {
      refused(fmt::format("The sign-in cannot come back to Tessaren: its callback port {} cannot be used ({}).", port,
                          bound.error().text()));
    }
    co_return;
  }
  net::LoopbackAcceptors acceptors = std::move(*bound);
  base::log("[oauth-proxy] Listening on :{} for OAuth callback", port);
  const auto deadline = clock.now() + limits.accept_wait;

  // Connections the loopback guard refuses (another local user, a foreign page) are answered
  // with the refusal and do not use up the one callback.
  for (;;) {
    const auto left = deadline - clock.now();
    if (left <= base::Duration::zero()) {
      base::log("[oauth-proxy] 5min timeout, shutting down");
      co_return;
    }
    std::optional<tcp::socket> accepted;
    try {
      accepted = co_await base::within(clock, left, accept_next(acceptors, executor));
    } catch (const boost::system::system_error& error) {
      base::log("[oauth-proxy] Accept: {}", error.code().message());
      co_return;
    }
    if (!accepted) {
      base::log("[oauth-proxy] 5min timeout, shutting down");
      co_return;
    }
    tcp::socket socket = std::move(*accepted);

    std::string buffer(kRequestBuffer, '\0');
    std::optional<std::size_t> read;
    try {
      read = co_await base::within(clock, limits.read_wait,
                                  socket.async_read_some(asio::buffer(buffer), asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      read = std::nullopt;
    }
    if (!read || *read == 0) co_return;
    buffer.resize(*read);
    const std::string text = base::utf8_lossy(buffer);
    const std::string target = request_target(text);

    std::optional<std::string> refused;
    if (auto peer = net::check_peer(net::AccessPolicy{}, socket); !peer) {
      refused = refusal_answer(net::forbidden_control(peer.error()));
      base::log("[oauth-proxy] refused a connection: {}", peer.error());
    } else if (auto refusal = guard_refusal(guard_view(text, target))) {
      refused = refusal_answer(*refusal);
      base::log("[oauth-proxy] refused a request: {}", refusal->body);
    }
    if (refused) {
      co_await write_all(socket, *refused);
      continue;
    }

    std::string shown = base::mask_url_secrets(target);
    base::log("[oauth-proxy] Forwarding: {}", base::utf8_cut(shown, kLoggedTarget));
    auto work = [port, target, limit = limits.forward_limit, &clock] { return forward(port, target, limit, clock); };
    const std::string answer = co_await base::post_blocking("oauth-proxy-forward", std::move(work));
    co_await write_all(socket, answer);
    base::log("[oauth-proxy] Callback complete, notifying frontend");
    auto job = [] { notify_page(); };
    co_await base::post_blocking("oauth-proxy-notify", std::move(job));
    boost::system::error_code ignored;
    socket.close(ignored);
    acceptors.v4.close(ignored);
    if (acceptors.v6) acceptors.v6->close(ignored);
    co_return;
  }
}

}  // namespace

json OAuthProxy::start(std::uint16_t port, Refusal refused) const {
  base::spawn_task(fmt::format("oauth-proxy-{}", port), run_proxy(port, options_, *clock_, std::move(refused)));
  return json{
      {"ok", true},
      {"port", port},
      {"message", fmt::format("Proxy listening on :{}", port)},
      {"_hints",
       {{"note", "Starts a temporary localhost TCP proxy that forwards OAuth callbacks into the code-server. "
                 "Auto-closes after one request or 5min timeout."},
        {"related", json::array({"/claude-auth", "/claude/start-auth", "/open-url"})}}},
  };
}

std::optional<std::uint16_t> requested_proxy_port(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const json* port = readers::member(body, "port");
  if (port == nullptr || !(port->is_number_integer())) return std::nullopt;
  if (port->is_number_unsigned()) {
    const auto value = port->get<std::uint64_t>();
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }
  const auto value = port->get<std::int64_t>();
  if (value <= 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> port_of_oauth_url(std::string_view url) {
  const std::string once = readers::percent_decoded(url).value_or("");
  const std::string twice = readers::percent_decoded(once).value_or("");
  const std::string thrice = readers::percent_decoded(twice).value_or("");
  for (const std::string_view candidate : {std::string_view(thrice), std::string_view(twice), std::string_view(once), url}) {
    const auto at = candidate.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = candidate.substr(at + kMarker.size());
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (auto port = readers::port(rest.substr(0, digits))) return port;
  }
  return std::nullopt;
}

std::string browser_answer(long status, std::optional<std::string_view> content_type, std::string_view body) {
  const std::string text = body_text(content_type, body);
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reason_phrase(status), text.size(), text);
}

std::string proxy_error_answer(std::string_view error) {
  const std::string body = fmt::format("OAuth callback proxy error: {}", error);
  return fmt::format("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
                     "close\r\n\r\n{}",
                     body.size(), body);
}

std::optional<std::string> editor_redirect_path(std::string_view location, std::string_view current,
                                                std::uint16_t code_server, std::uint16_t port) {
  std::string absolute;
  if (location.starts_with("//")) {
    absolute = "http:" + std::string(location);
  } else if (location.starts_with('/')) {
    absolute = fmt::format("http://localhost:{}{}", code_server, location);
  } else if (location.find("://") != std::string_view::npos) {
    absolute = std::string(location);
  } else {
    // Relative to the folder of the path just asked for.
    std::string_view folder = current.substr(0, current.find_first_of("?#"));
    folder = folder.substr(0, folder.rfind('/') + 1);
    absolute = fmt::format("http://localhost:{}{}{}", code_server, folder, location);
  }
  const auto parts = net::parse_url(absolute);
  if (!parts || parts->scheme != "http" || !net::is_loopback_host(parts->host)) return std::nullopt;
  std::string rest = parts->path.empty() ? std::string("/") : parts->path;
  if (parts->query) rest += "?" + *parts->query;
  if (parts->port == code_server) return rest;
  // The tool in the workspace knows itself as localhost at the callback's port.
  if (parts->port == port) return fmt::format("/proxy/{}{}", port, rest);
  return std::nullopt;
}

std::optional<std::string> redirect_answer(long status, std::string_view location) {
  if (location.empty()) return std::nullopt;
  for (const char c : location) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  return fmt::format("HTTP/1.1 {} {}\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reason_phrase(status), location);
}

std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
  std::size_t at = 0;
  for (int token = 0; token < 2; ++token) {
    while (at < line.size() && is_blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    if (token == 1 && at > start) return std::string(line.substr(start, at - start));
  }
  return "/";
}

}  // namespace td::control
