// GET /webview-can-embed, GET /webview-proxy and GET /wiki-proxy: the web view panel's look at
// pages of other sites, and its way into the wiki signed in.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/session_files.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/request_readers.h"
#include "control/route_keys.h"
#include "control/ui/embed_check.h"
#include "control/ui/ui_routes.h"
#include "net/http_client.h"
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

// Blocking. Reads at most `max_body` bytes of the body; a longer body stops the transfer there.
// `want_body` is asked once the head is in.
Fetched fetch_page(const std::string& url, std::chrono::milliseconds limit, std::size_t max_body,
                   std::function<bool(const net::ResponseHead&)> want_body) {
  Fetched out;
  net::HttpRequest request;
  request.url = url;
  request.user_agent = "Mozilla/5.0 TessarenDesktop";
  request.timeout = limit;
  // Redirects are followed within http and https only, at most ten.
  request.protocols = "http,https";
  request.max_redirects = 10;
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

std::string lower_header(const net::ResponseHead& head, std::string_view name) {
  return base::to_lower(readers::header_text(head.headers.get(name)).value_or(""));
}

boost::asio::awaitable<DispatchResult> get_can_embed(RouteCall& call) {
  const std::string url = url_parameter(call.query);
  if (!is_web_address(url)) co_return ok_json({{"embeddable", true}, {"reason", "not-http"}});

  auto fetch = [url] {
    // The title is read only from HTML (or an answer that does not say what it is).
    auto wants = [](const net::ResponseHead& head) {
      const std::string type = base::to_lower(readers::header_text(head.headers.get("content-type")).value_or(""));
      return type.empty() || type.find("text/html") != std::string::npos;
    };
    // A character cut at the end of the scanned text is read whole: a few bytes more.
    return fetch_page(url, std::chrono::seconds(6), kTitleScanBytes + 4, wants);
  };
  const Fetched fetched = co_await base::post_blocking("webview-can-embed", fetch);
  if (!fetched.head) {
    const std::string error = fetched.failure ? fetched.failure->text() : std::string("no answer");
    co_return ok_json({{"embeddable", true}, {"reason", "check-failed: " + error}, {"title", ""}});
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
  co_return ok_json({
      {"embeddable", verdict.embeddable},
      {"proxy_ok", !verdict.embeddable && local},
      {"reason", verdict.reason},
      {"title", title},
  });
}

// The whole body is held in memory before it is answered: a page larger than this is refused.
constexpr std::size_t kProxyBodyLimit = 32 * 1024 * 1024;

boost::asio::awaitable<DispatchResult> get_webview_proxy(RouteCall& call) {
  const std::string url = url_parameter(call.query);
  if (!is_web_address(url)) co_return bare(400, "bad url");
  auto fetch = [url] {
    auto wants = [](const net::ResponseHead&) { return true; };
    return fetch_page(url, std::chrono::seconds(8), kProxyBodyLimit, wants);
  };
  const Fetched fetched = co_await base::post_blocking("webview-proxy", fetch);
  if (fetched.too_large) {
    co_return bare(502, fmt::format("proxy fetch failed: response larger than {} bytes", kProxyBodyLimit));
  }
  if (!fetched.head) {
    const std::string error = fetched.failure ? fetched.failure->text() : std::string("no answer");
    co_return bare(502, "proxy fetch failed: " + error);
  }
  const std::string type =
      readers::header_text(fetched.head->headers.get("content-type")).value_or("application/octet-stream");
  net::Response answer;
  answer.status = 200;
  answer.headers.add("content-type", type.empty() ? "application/octet-stream" : type);
  if (base::to_lower(type).starts_with("text/html")) answer.headers.add("content-security-policy", "sandbox");
  // A body cut off after the head answers what came of it only when it all came.
  if (!fetched.failure) answer.body = fetched.body;
  co_return answer;
}

boost::asio::awaitable<DispatchResult> get_wiki_proxy(RouteCall& call) {
  std::string path(call.rest);
  if (path.empty()) path = "/";
  else if (!path.starts_with('/')) path = "/" + path;
  auto read = [] {
    return std::make_pair(workspace::wiki_service().base_url, cloud::read_session_token().value_or(""));
  };
  const auto [base_url, token] = co_await base::post_blocking("wiki-proxy", read);
  std::string target = base_url + path;
  // The wiki opens signed in only with the token in its query.
  if (!token.empty()) target += "?session_token=" + token;
  net::Response answer = bare(307, "Redirecting to " + target);
  answer.headers.add("location", target);
  co_return answer;
}

}  // namespace

void install_embed_routes() {
  install_route_handlers({{keys::kGetWebviewCanEmbed, &get_can_embed},
                          {keys::kGetWebviewProxy, &get_webview_proxy},
                          {keys::kGetWikiProxy, &get_wiki_proxy}});
}

}  // namespace td::control::ui
