/*
 * Finds the page that a clip capture would picture, in the JSON target list that a page-debugging
 * endpoint on the loopback host serves. The coroutine fetches the list, hands the parsed body to
 * choose_clip_target, and that function tests targets by URL, title and type. A failure at any
 * stage becomes a readable error text, and a usable target still ends in the error that says no
 * DevTools session can be had.
 */
#include "webview/capture/clip_capture.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/module_info.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "webview/eval/frame_eval.h"

namespace td::webview {
namespace {

using nlohmann::json;

// A target that is no object, a missing member and a member that is not a string all read as empty
// text, so odd entries in the list are passed over without an exception.
std::string member_text(const json& target, const char* key) {
  if (!target.is_object()) return {};
  const auto it = target.find(key);
  return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An entry without a URL can match only the empty filter, since an empty string contains no other
// text. The title test is case-sensitive.
bool eligible(const json& target, std::string_view filter) {
  return cdp_url_matches_filter(member_text(target, "url"), filter) &&
         member_text(target, "title").find("Dev Toolbar") == std::string::npos;
}

// "<title> (<first 60 characters of the url>)" for each target that has a URL.
std::vector<std::string> summaries(const json& targets) {
  std::vector<std::string> out;
  for (const json& target : targets) {
    const std::string url = member_text(target, "url");
    if (url.empty()) continue;
    out.push_back(fmt::format("{} ({})", member_text(target, "title"), base::utf8_prefix(url, 60)));
  }
  return out;
}

}  // namespace

bool cdp_url_matches_filter(std::string_view url, std::string_view filter) {
  // Only the exact filter "1420" gets this meaning: "14200" is searched for as plain text, and a
  // URL that merely has 1420 in its path is not matched on that account.
  if (filter == "1420") {
    return url.find(app_page_host()) != std::string_view::npos || url.find(kDevPageServer) != std::string_view::npos;
  }
  return url.find(filter) != std::string_view::npos;
}

std::expected<std::string, std::string> choose_clip_target(const json& targets, std::string_view filter) {
  // Anything but an array, a discarded parse included, becomes an empty list and so ends in the
  // "No CDP page target" text with empty brackets. `chosen` points into this local copy, which
  // must therefore live until the socket address is read.
  const json list = targets.is_array() ? targets : json::array();
  const json* chosen = nullptr;
  // Two passes let a page win over list order: if a matching "iframe" stands first and a matching
  // "page" second, the page is chosen. The second loop accepts the iframe only when no page
  // matched.
  for (const json& target : list) {
    if (member_text(target, "type") == "page" && eligible(target, filter)) {
      chosen = &target;
      break;
    }
  }
  if (!chosen) {
    for (const json& target : list) {
      if (eligible(target, filter)) {
        chosen = &target;
        break;
      }
    }
  }
  if (!chosen) {
    return std::unexpected(fmt::format(
        "No CDP page target matching '{}'. Aliases: vscode|editor|claude (the editor surface; the Claude panel is "
        "nested inside it), full|shell|td (whole window). Available targets: [{}]",
        filter, fmt::join(summaries(list), "; ")));
  }
  // Only the chosen target is asked for its address; a later match that has one is not tried
  // instead.
  std::string socket = member_text(*chosen, "webSocketDebuggerUrl");
  if (socket.empty()) return std::unexpected(std::string("CDP target has no webSocketDebuggerUrl"));
  return socket;
}

boost::asio::awaitable<std::expected<ClipSize, std::string>> capture_clip_png(std::string filter, std::string,
                                                                              std::filesystem::path) {
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string url = fmt::format("http://{}:{}/json", ports.loopback_host(), ports.cdp);
  // The closure owns its copy of the URL, and net::fetch returns its result directly, so the
  // request runs as a blocking task that the coroutine awaits.
  auto fetch = [url] {
    net::HttpRequest request;
    request.url = url;
    // Another account's listener on the DevTools port lists none of our pages.
    request.check_connection = net::loopback_distrust;
    return net::fetch(request);
  };
  auto fetched = base::post_blocking("clip-capture", std::move(fetch));
  auto listed = co_await std::move(fetched);
  if (!listed) co_return std::unexpected("CDP not available: " + listed.error());
  // Parsing with exceptions off turns a malformed body into a discarded value, which
  // choose_clip_target treats as an empty list.
  auto socket = choose_clip_target(json::parse(listed->body, nullptr, false), filter);
  if (!socket) co_return std::unexpected(socket.error());
  // The page screenshot itself needs a DevTools session, which this program's engine never
  // offers; an endpoint that answers here belongs to some other program.
  co_return std::unexpected(fmt::format("WS connect failed: a DevTools session is {}", base::kNotAvailable));
}

}  // namespace td::webview
