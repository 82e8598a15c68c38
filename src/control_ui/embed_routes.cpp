// GET /webview-can-embed, GET /webview-proxy and GET /wiki-proxy: the web view panel's look at
// pages of other sites, and its way into the wiki signed in.
//
// Any web page can send the user's browser to the first two (a navigation carries no Origin), so
// they fetch public addresses only, a few at a time, and what they pass on never runs as script
// of the control API's origin nor reaches a page that is not the shell's own.

#include <algorithm>
#include <memory>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/caller_peers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "control_ui/embed_check.h"
#include "control_ui/ui_routes.h"
#include "net/caller_fetch.h"
#include "net/fetch_stream.h"
#include "net/fetch_turns.h"
#include "net/http_client.h"
#include "net/origins.h"
#include "net/request_guard.h"
#include "core/windows/windows.h"
#include "workspace/network/wiki_service.h"

namespace td::control::ui {
namespace {

using nlohmann::json;

bool is_web_address(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string url_parameter(std::string_view query) {
  return readers::percent_decoded(readers::query_value(query, readers::kUrl)).value_or("");
}

// What a fetch of an outside page brought: the head when it came, the body read so far, and the
// failure when the transfer did not complete.
struct Fetched {
  std::optional<net::ResponseHead> head;
  std::string body;
  bool too_large = false;
  std::optional<net::HttpFailure> failure;
};

// The one GET of an outside page both routes make, on a caller's behalf: to public addresses
// only (also across redirects and whatever a name resolves to), with nothing of ours in it.
net::HttpRequest outside_request(const std::string& url, std::chrono::milliseconds limit,
                                 const net::CallerFetchLimits& settings) {
  net::HttpRequest request;
  request.url = url;
  request.user_agent = "Mozilla/5.0 TessarenDesktop";
  request.timeout = limit;
  request.connect_timeout = std::min(settings.connect_limit, limit);
  // Redirects are followed at most ten times; every hop's connection passes the address rule.
  request.max_redirects = 10;
  net::guard_caller_fetch(request, caller_peer_rule(settings.fixture_ports));
  return request;
}

// Blocking. Reads at most `max_body` bytes of the body; a longer body stops the transfer there.
// `want_body` is asked once the head is in.
Fetched fetch_page(net::HttpRequest request, std::size_t max_body,
                   std::function<bool(const net::ResponseHead&)> want_body) {
  Fetched out;
  request.on_head = [&](const net::ResponseHead& head) {
    out.head = head;
    return want_body(head);
  };
  request.on_body = [&](std::string_view chunk) {
    if (out.body.size() + chunk.size() > max_body) {
      out.body.append(chunk.substr(0, max_body - out.body.size()));
      out.too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto answer = net::exchange(request);
  if (!answer) out.failure = answer.error();
  return out;
}

// The proxies' own answers name no content type.
net::Response bare(unsigned status, std::string body) {
  net::Response answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// Which pages may read what these routes fetched: the shell's own (and, in a development build,
// the development server's). Not every origin the control API lets in: a page a workspace port
// serves through the proxy is the workspace's, and must not read through our fetch what it could
// not read itself.
bool may_read_fetched(std::string_view origin) {
  if (net::is_shell_page_origin(origin)) return true;
  if (!net::kDevelopmentBuild) return false;
  const std::string port = fmt::format(":{}", net::kDevelopmentServerPort);
  return origin == "http://localhost" + port || origin == "http://127.0.0.1" + port;
}

// Our own pages read the answer; nobody else does, whatever the server's rule would echo.
void readable_by_our_pages(net::Response& answer, const net::Request& request) {
  answer.same_origin_only = true;
  answer.headers.set("vary", "origin");
  if (auto origin = net::request_origin(request); origin && may_read_fetched(*origin)) {
    answer.headers.set("access-control-allow-origin", *origin);
  }
}

// Every answer of the web-view proxy, its refusals too: whatever bytes it carries never run as
// script of the control API's origin.
net::Response relayed(unsigned status, std::string body, const net::Request& request) {
  net::Response answer = bare(status, std::move(body));
  net::mark_relayed(answer);
  readable_by_our_pages(answer, request);
  return answer;
}

std::string lower_header(const net::ResponseHead& head, std::string_view name) {
  return base::to_lower(readers::header_text(head.headers.get(name)).value_or(""));
}

constexpr std::string_view kTooManyFetches = "too many fetches at once";

boost::asio::awaitable<DispatchResult> get_can_embed(const EmbedRoutes& routes, RouteCall& call) {
  const std::string url = url_parameter(call.query);
  if (!is_web_address(url)) co_return ok_json({{"embeddable", true}, {"reason", "not-http"}});

  auto judged = [&](json body) {
    net::Response answer = ok_json(body);
    readable_by_our_pages(answer, call.request);
    return answer;
  };
  net::CallerFetches& fetches = routes.fetches;
  net::FetchTurn turn = co_await fetches.take_turn();
  if (!turn) {
    co_return judged({{"embeddable", true}, {"reason", "check-failed: " + std::string(kTooManyFetches)}, {"title", ""}});
  }
  const net::CallerFetchLimits& settings = fetches.limits();
  // The turn goes with the job: it is let go when the fetch has ended, not when this caller stops
  // waiting for it.
  auto fetch = [request = outside_request(url, settings.check_limit, settings), turn = std::move(turn)]() mutable {
    // The title is read only from HTML (or an answer that does not say what it is).
    auto wants = [](const net::ResponseHead& head) {
      const std::string type = base::to_lower(readers::header_text(head.headers.get("content-type")).value_or(""));
      return type.empty() || type.find("text/html") != std::string::npos;
    };
    // A character cut at the end of the scanned text is read whole: a few bytes more.
    Fetched fetched = fetch_page(std::move(request), kTitleScanBytes + 4, wants);
    turn.reset();
    return fetched;
  };
  const Fetched fetched =
      co_await base::post_blocking_on(fetches.threads(), "webview-can-embed", std::move(fetch));
  if (!fetched.head) {
    const std::string error = fetched.failure ? fetched.failure->text() : std::string("no answer");
    co_return judged({{"embeddable", true}, {"reason", "check-failed: " + error}, {"title", ""}});
  }
  const std::string frame_options = lower_header(*fetched.head, "x-frame-options");
  const std::string policy = lower_header(*fetched.head, "content-security-policy");
  const std::string type = lower_header(*fetched.head, "content-type");
  const EmbedVerdict verdict = judge_embedding(frame_options, policy);

  std::string title;
  const bool body_complete = !fetched.failure || fetched.too_large;
  if ((type.empty() || type.find("text/html") != std::string::npos) && body_complete) {
    title = page_title(title_scan_window(base::utf8_lossy(fetched.body)));
  }
  const bool local = url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost");
  co_return judged({
      {"embeddable", verdict.embeddable},
      {"proxy_ok", !verdict.embeddable && local},
      {"reason", verdict.reason},
      {"title", title},
  });
}

boost::asio::awaitable<DispatchResult> get_webview_proxy(const EmbedRoutes& routes, RouteCall& call) {
  const std::string url = url_parameter(call.query);
  if (!is_web_address(url)) co_return relayed(400, "bad url", call.request);
  net::CallerFetches& fetches = routes.fetches;
  net::FetchTurn turn = co_await fetches.take_turn();
  if (!turn) co_return relayed(503, "proxy fetch failed: " + std::string(kTooManyFetches), call.request);
  const net::CallerFetchLimits& settings = fetches.limits();
  // The body is passed on as it comes, through a small buffer: a large page is never held whole.
  net::StartedFetch fetched = co_await net::start_fetch_stream(
      "webview-proxy", fetches.clock(), outside_request(url, settings.proxy_limit, settings),
      net::FetchStreamLimits{.buffer_bytes = settings.stream_buffer, .body_limit = settings.proxy_body_limit},
      std::move(turn), &fetches.threads());
  if (!fetched.head) {
    co_return relayed(502, "proxy fetch failed: " + fetched.failure->text(), call.request);
  }
  if (fetched.head->content_length && *fetched.head->content_length > settings.proxy_body_limit) {
    co_return relayed(502, fmt::format("proxy fetch failed: response larger than {} bytes", settings.proxy_body_limit),
                      call.request);
  }
  const std::string type =
      readers::header_text(fetched.head->headers.get("content-type")).value_or("application/octet-stream");
  net::Response answer = relayed(200, {}, call.request);
  answer.headers.add("content-type", type.empty() ? "application/octet-stream" : type);
  if (fetched.head->content_length) answer.headers.add("content-length", std::to_string(*fetched.head->content_length));
  answer.body_stream = std::move(fetched.body);
  co_return answer;
}

// The wiki page a rest of "/wiki-proxy" names: "/" for none, else the rest with a leading "/",
// made of plain segments only. No "." or ".." segment, no empty segment (which would make
// "//host" a scheme-relative address), no backslash, no escaped dot, slash or backslash (which a
// server may decode into one), no control character, raw or escaped, and no raw non-ASCII byte
// (escaped, as a browser sends it, it is kept). None when the rest is not such a page.
std::optional<std::string> wiki_page_path(std::string_view rest) {
  std::string path(rest);
  if (path.empty()) return "/";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, slash - start);
    const bool last = slash == path.size();
    if (segment == "." || segment == ".." || (segment.empty() && !last)) return std::nullopt;
    start = slash + 1;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '?' || c == '#') return std::nullopt;
    if (c == '%') {
      const std::string escape = base::to_lower(std::string_view(path).substr(i, 3));
      if (escape.size() < 3 || !std::isxdigit(static_cast<unsigned char>(escape[1])) ||
          !std::isxdigit(static_cast<unsigned char>(escape[2])) || escape[1] == '0' || escape[1] == '1' ||
          escape == "%7f" || escape == "%2e" || escape == "%2f" || escape == "%5c") {
        return std::nullopt;
      }
    }
  }
  return path;
}

// Sends the web view on to a page of the wiki. Signed in, it goes through the single-use link
// the wiki mints for the session (the session itself travels only in the mint request's
// Authorization header, never in an address a browser keeps in its history or a server in its
// logs); without a session, or when no link can be had, to the page itself.
boost::asio::awaitable<DispatchResult> get_wiki_proxy(const EmbedRoutes& routes, RouteCall& call) {
  const std::optional<std::string> path = wiki_page_path(call.rest);
  if (!path) co_return bare(400, "bad wiki path");
  auto read = [] { return workspace::wiki_service().base_url; };
  const std::string page = co_await base::post_blocking("wiki-proxy", read) + *path;
  std::string target = page;
  if (auto signed_in = co_await windows::wiki_logged_in_url(page, routes.wiki_links)) target = std::move(*signed_in);
  net::Response answer = bare(307, "Redirecting to " + page);
  answer.headers.add("location", target);
  co_return answer;
}

}  // namespace

void install_embed_routes(const EmbedRoutes& routes) {
  install_route_handlers({{keys::kGetWebviewCanEmbed, bind_route(&get_can_embed, routes)},
                          {keys::kGetWebviewProxy, bind_route(&get_webview_proxy, routes)},
                          {keys::kGetWikiProxy, bind_route(&get_wiki_proxy, routes)}});
}

}  // namespace td::control::ui
