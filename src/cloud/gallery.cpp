/*
 * Relays the editor's extension gallery requests to the registry and filters what comes back. A
 * request is rebuilt with a short list of headers and sent on a blocking task. Answers to
 * extension queries lose a hidden extension and the held-back versions of another, and a "latest"
 * lookup that would reveal one of them is answered 404. The list of held-back versions is fetched
 * from the wiki service and cached under a lock shared by all requests to the same gallery object.
 */
#include "cloud/gallery.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "control/gallery_proxy.h"
#include "net/caller_fetch.h"
#include "net/http_client.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/network/wiki_service.h"

namespace td::cloud::gallery {
namespace {

constexpr std::string_view kHeldBackPath = "/api/v1/pages/velk/codex/files/runtime/bad-versions.json";
// The one extension whose versions are checked against the held-back list. Both identifiers are
// compared with lower-cased text, so they must be written in lower case.
constexpr std::string_view kFiltered = "openai.chatgpt";
// Left out entirely, whatever its version and even when the held-back list is empty.
constexpr std::string_view kHidden = "openai.codex-audio";
// An answer larger than any real query answer is not held in memory whole.
constexpr std::size_t kBodyLimit = 64u << 20;

// Trusted in place of the system's authorities by tests alone; peers are verified either way.
std::string test_authority() {
  return base::test_switch_or_empty(base::TestSwitch::ca_bundle);
}

// Builds the relay's answers, errors included, so that each carries the cross-origin headers and
// the relayed mark.
net::Response answer(unsigned status, std::string body = {}) {
  net::Response response;
  response.status = status;
  response.body = std::move(body);
  cors(response);
  // The registry's bytes (any publisher's files among them) never run as script of the control
  // API's origin, should a browser be sent to them.
  net::mark_relayed(response);
  return response;
}

// Versions are compared as exact text, with no ordering or ranges: "1.2" does not match "1.2.0".
// An entry without a string version never matches.
bool versions_match(const nlohmann::json& version, const std::vector<std::string>& held_back) {
  if (!version.is_object()) return false;
  const auto it = version.find("version");
  if (it == version.end() || !it->is_string()) return false;
  const auto& text = it->get_ref<const std::string&>();
  for (const auto& held : held_back) {
    if (held == text) return true;
  }
  return false;
}

// Flattens the versions of all builds into one list:
// {"builds":[{"versions":["1.0","1.1"]},{"versions":["2.0"]}]} gives 1.0, 1.1, 2.0. Parts of the
// wrong shape are skipped one by one, so a bad build does not discard the others.
std::vector<std::string> held_back_list(const nlohmann::json& document) {
  std::vector<std::string> list;
  if (!document.is_object()) return list;
  const auto builds = document.find("builds");
  if (builds == document.end() || !builds->is_array()) return list;
  for (const auto& build : *builds) {
    if (!build.is_object()) continue;
    const auto versions = build.find("versions");
    if (versions == build.end() || !versions->is_array()) continue;
    for (const auto& version : *versions) {
      if (version.is_string()) list.push_back(version.get<std::string>());
    }
  }
  return list;
}

std::vector<std::string> fetch_bad_versions(std::chrono::milliseconds limit) {
  const workspace::WikiService wiki = workspace::wiki_service();
  net::HttpRequest request;
  request.url = wiki.base_url + std::string(kHeldBackPath);
  request.user_agent = "tessaren-desktop";
  request.protocols = "https";
  request.timeout = limit;
  request.ca_file = wiki.ca_file;
  const auto response = net::fetch(request);
  if (!response) return {};
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so gives an empty list, the same result as a failed fetch. With an empty list no version is
  // filtered.
  return held_back_list(nlohmann::json::parse(response->body, nullptr, false));
}

struct Upstream {
  long status = 0;
  net::Headers headers;
  std::string body;
};

// Blocks until the exchange ends, so it is run through a blocking task. The body is collected by
// the callback, which refers to locals here and is used only while this call runs.
std::expected<Upstream, std::string> send_upstream(net::HttpRequest request) {
  Upstream upstream;
  bool too_large = false;
  request.on_body = [&](std::string_view chunk) {
    // Checked before appending, so the collected body never passes the limit. Returning false
    // stops the transfer.
    if (upstream.body.size() + chunk.size() > kBodyLimit) {
      too_large = true;
      return false;
    }
    upstream.body.append(chunk);
    return true;
  };
  const auto response = net::exchange(request);
  // Tested before the response, so that a transfer stopped by the callback is reported as too
  // large and not as whatever error the stop produced. The shift turns the byte limit back into 64
  // for the text.
  if (too_large) return std::unexpected(fmt::format("the answer passes {} MiB", kBodyLimit >> 20));
  if (!response) return std::unexpected(response.error().text());
  upstream.status = response->status;
  upstream.headers = response->headers;
  return upstream;
}

std::optional<std::string> visible_first(const net::Headers& headers, std::string_view name) {
  const auto value = headers.get(name);
  if (!value || !net::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// Writing JSON throws when a string is not valid UTF-8; the caller then gets the fallback text in
// place of an exception.
std::string compact(const nlohmann::json& document, std::string fallback) {
  try {
    return document.dump();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

// The installed handler keeps a reference to the gallery, which must therefore outlive the
// installation.
void install_gallery_proxy(Gallery& gallery) {
  // The gallery's own coroutine holds its arguments in its frame; the binding only hands them on.
  control::gallery_proxy().install({[&gallery](std::string method, std::string path, std::string query,
                                               net::Request request) {
    return gallery.handle(std::move(method), std::move(path), std::move(query), std::move(request));
  }});
}

void cors(net::Response& answer) {
  answer.headers.set("access-control-allow-origin", "*");
  answer.headers.set("access-control-allow-methods", "GET, POST, OPTIONS");
  answer.headers.set("access-control-allow-headers", "*");
  answer.headers.set("access-control-max-age", "86400");
}

// An allow list, matched without regard to case. Whatever is not named here, such as cookies or
// authorization, stays behind and is not sent to the registry.
bool forwards_request_header(std::string_view name) {
  const std::string lower = base::to_lower(name);
  return lower == "accept" || lower == "content-type" || lower == "x-market-user-id" ||
         lower == "x-market-client-id" || lower == "vscode-sessionid";
}

// Joins publisher and name in lower case: publisherName "Acme" with extensionName "Tool" gives
// "acme.tool". Missing parts stay empty, so an unusable entry gives "." and matches neither
// special identifier.
std::string extension_identifier(const nlohmann::json& entry) {
  std::string publisher;
  std::string name;
  if (entry.is_object()) {
    const nlohmann::json* p = nullptr;
    const auto pub = entry.find("publisher");
    if (pub != entry.end() && pub->is_object()) {
      const auto n = pub->find("publisherName");
      if (n != pub->end()) p = &*n;
    }
    if (p != nullptr && p->is_string()) publisher = p->get<std::string>();
    const auto ext = entry.find("extensionName");
    if (ext != entry.end() && ext->is_string()) name = ext->get<std::string>();
  }
  return base::unicode_lower(publisher + "." + name);
}

// Decides for a single extension document. The hidden extension is held back without looking at
// versions; for the filtered one, a single matching version is enough.
bool latest_is_held_back(const nlohmann::json& entry, const std::vector<std::string>& held_back) {
  const std::string id = extension_identifier(entry);
  if (id == kHidden) return true;
  if (id != kFiltered || held_back.empty() || !entry.is_object()) return false;
  const auto versions = entry.find("versions");
  if (versions == entry.end() || !versions->is_array()) return false;
  for (const auto& version : *versions) {
    if (versions_match(version, held_back)) return true;
  }
  return false;
}

// Edits the document in place and returns how many things it removed, counting a hidden extension
// as one and each removed version as one. A hidden extension plus two held-back versions gives 3.
// Parts without the expected shape are left untouched.
std::size_t filter_query_response(nlohmann::json& document, const std::vector<std::string>& held_back) {
  if (!document.is_object()) return 0;
  const auto results = document.find("results");
  if (results == document.end() || !results->is_array()) return 0;
  std::size_t removed = 0;
  for (auto& result : *results) {
    if (!result.is_object()) continue;
    const auto extensions = result.find("extensions");
    if (extensions == result.end() || !extensions->is_array()) continue;
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : *extensions) {
      // Taken before the entry is moved into the kept list, since the move leaves the original
      // empty.
      const std::string id = extension_identifier(entry);
      if (id == kHidden) {
        ++removed;
        continue;
      }
      if (id == kFiltered && !held_back.empty()) {
        const auto versions = entry.find("versions");
        if (versions != entry.end() && versions->is_array()) {
          // Rebuilt in order from the versions that remain. If none remain, the extension is still
          // kept, with an empty version list.
          nlohmann::json left = nlohmann::json::array();
          for (auto& version : *versions) {
            if (versions_match(version, held_back)) {
              ++removed;
            } else {
              left.push_back(std::move(version));
            }
          }
          *versions = std::move(left);
        }
      }
      kept.push_back(std::move(entry));
    }
    *extensions = std::move(kept);
  }
  return removed;
}

// Answers from the cache while it is fresh and otherwise fetches again. The lock is released
// before the wait, since a mutex must not be held across a suspension. Requests that find the
// cache stale together may therefore each fetch, and the last to finish sets the entry.
boost::asio::awaitable<std::vector<std::string>> Gallery::bad_versions() {
  {
    std::lock_guard lock(held_back_.mutex);
    auto& entry = held_back_.value;
    // The age is cut to whole seconds before comparing: with a life of 60 s, an entry 59.9 s old
    // counts as 59 and is still used.
    if (entry && std::chrono::duration_cast<std::chrono::seconds>(boundaries_.clock.now() - entry->first) <
                     options_.held_back_life) {
      co_return entry->second;
    }
  }
  const auto limit = options_.held_back_fetch;
  auto fetch = [limit] { return fetch_bad_versions(limit); };
  std::vector<std::string> list = co_await base::post_blocking("gallery-held-back", std::move(fetch));
  {
    std::lock_guard lock(held_back_.mutex);
    // Stamped after the fetch, so time spent fetching does not shorten the entry's life. An empty
    // list from a failed fetch is stored too, and is kept just as long.
    held_back_.value.emplace(boundaries_.clock.now(), list);
  }
  co_return list;
}

boost::asio::awaitable<control::DispatchResult> Gallery::handle(std::string method, std::string path,
                                                                std::string query, net::Request request) {
  // A preflight is answered here with the cross-origin headers alone and does not reach the
  // registry.
  if (method == "OPTIONS") co_return answer(204);

  // The prefix is 8 characters long, so "/gallery/extensionquery" leaves "/extensionquery" to be
  // appended to the registry's own gallery path.
  const std::string rest = path.starts_with("/gallery") ? path.substr(8) : std::string();
  net::HttpRequest upstream_request;
  upstream_request.method = method;
  upstream_request.url = workspace::extension_registry_base() + "/vscode/gallery" + rest;
  if (!query.empty()) upstream_request.url += "?" + query;
  upstream_request.protocols = "https";
  upstream_request.timeout = options_.upstream;
  upstream_request.user_agent = "tessaren-desktop gallery";
  upstream_request.ca_file = test_authority();
  // Asks for an uncompressed body, because the filters below must parse it. The caller's own
  // accept-encoding is not on the forwarded list and so cannot contradict this.
  upstream_request.headers.add("accept-encoding", "identity");
  for (const auto& field : request.headers) {
    if (forwards_request_header(field.name) && net::is_visible_ascii(field.value)) {
      upstream_request.headers.add(field.name, field.value);
    }
  }
  auto body = co_await request.read_body();
  // A body that could not be read is sent as an empty one.
  upstream_request.body = body ? std::move(*body) : std::string();

  auto send = [upstream_request = std::move(upstream_request)]() mutable {
    return send_upstream(std::move(upstream_request));
  };
  auto sent = co_await base::post_blocking("gallery", std::move(send));
  if (!sent) co_return answer(502, fmt::format("marketplace unreachable: {}", sent.error()));

  // A missing or unprintable content type is taken as JSON, which also makes the answer eligible
  // for filtering.
  const std::string content_type = visible_first(sent->headers, "content-type").value_or("application/json");
  std::optional<std::string> encoding = visible_first(sent->headers, "content-encoding");
  // Identity means no encoding, so it is dropped and the body can be filtered. Any other encoding
  // remains set and its body passes through unread.
  if (encoding && base::iequals(*encoding, "identity")) encoding.reset();
  std::string out = std::move(sent->body);
  const bool json_type = content_type.find("json") != std::string::npos;

  // Matches lookups such as "/vscode/acme/tool/latest". Only a 200 is examined; other statuses are
  // relayed as they came.
  if (!encoding && json_type && sent->status == 200 && rest.starts_with("/vscode/") && rest.ends_with("/latest")) {
    const nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
    if (!document.is_discarded()) {
      // The list is requested only once the body has parsed, so an answer that is not valid JSON
      // costs no fetch.
      const std::vector<std::string> held_back = co_await bad_versions();
      if (latest_is_held_back(document, held_back)) {
        base::log("[gallery] the newest {} is held back: answered 404 so the editor uses the filtered query", rest);
        net::Response refusal = answer(404, R"({"error":"held back by Tessaren"})");
        refusal.headers.set("content-type", "application/json");
        co_return refusal;
      }
    }
  }
  if (!encoding && json_type && rest.ends_with("/extensionquery")) {
    nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
    if (!document.is_discarded()) {
      const std::vector<std::string> held_back = co_await bad_versions();
      const std::size_t removed = filter_query_response(document, held_back);
      if (removed > 0) {
        base::log("[gallery] hid {} held-back extension entr{} from the marketplace", removed,
                  removed == 1 ? "y" : "ies");
      }
      // The body is written anew even when nothing was removed, so spacing and the order of object
      // keys may differ from the registry's text.
      out = compact(document, std::move(out));
    }
  }

  // A status outside 100 to 999 cannot be relayed and becomes 502.
  const bool valid = sent->status >= 100 && sent->status <= 999;
  net::Response response = answer(valid ? static_cast<unsigned>(sent->status) : 502, std::move(out));
  // Of the registry's headers only the content type and a remaining encoding are passed on. A
  // length, for example, is not copied, as it could be wrong for a filtered body.
  response.headers.set("content-type", content_type);
  if (encoding) response.headers.set("content-encoding", *encoding);
  co_return response;
}

}  // namespace td::cloud::gallery
