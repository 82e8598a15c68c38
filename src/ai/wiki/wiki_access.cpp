/*
 * Resolves where the wiki is, reads the API key through a command run in the workspace and sends
 * JSON requests that carry it. GET and POST follow one path: obtain the key, build the request
 * from freshly read settings, run the blocking fetch through post_blocking, then parse a 2xx body.
 * The key is kept between requests under two locks, one that lines up readers of the file and one
 * that guards only the stored value. Failures reach the caller as an empty optional.
 */
#include "ai/wiki/wiki_access.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/async_mutex.h"
#include "base/debug_form.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/test_switches.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url_parts.h"
#include "workspace/network/wiki_service.h"

namespace td::ai {

namespace {

// The redirect drops the shell's error text, so a missing file gives no output instead of a
// message that could be mistaken for a key.
constexpr std::string_view kKeyCommand = "cat /var/run/velk/api-key 2>/dev/null";

// Goes into a URL as it is, so nothing that could reach past the base or past its own segment.
bool plain_base(std::string_view url, bool allow_loopback_http) {
  for (unsigned char c : url) {
    // A '?' or '#' in the base would turn the path appended later into a query or fragment, and
    // '@' would let the text before it pass as user information in front of the real host.
    if (c <= 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\' || c == '?' || c == '#' || c == '@') return false;
  }
  return net::parse_url(url).has_value() && net::https_or_allowed_loopback_http(url, allow_loopback_http);
}

// Letters, digits, '-', '_' and '.' only, so there is no slash or percent escape. The names "."
// and ".." pass that character test but would change the path, so they are refused first.
bool plain_segment(std::string_view folder) {
  if (folder.empty() || folder == "." || folder == "..") return false;
  for (unsigned char c : folder) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Starts from the defaults and replaces each field on its own, so a refused base does not discard
// a good prompt folder, nor the other way round.
WikiSettings wiki_settings() {
  WikiSettings s{workspace::default_wiki_base(), kDefaultPromptFolder, base::test_switch_on(base::TestSwitch::wiki_http), {}};
  if (auto ca = base::test_switch_or_empty(base::TestSwitch::ca_bundle); !ca.empty()) s.ca_file = std::move(ca);
  const auto file = base::config_dir() / "wiki.json";
  const auto doc = workspace::wiki_settings_file();
  if (doc.state == base::JsonFile::State::malformed || doc.state == base::JsonFile::State::unreadable) {
    base::log("[wiki] {} could not be read ({}); using the built-in wiki settings", base::debug_form(file), doc.error);
    return s;
  }
  if (doc.state != base::JsonFile::State::ok || !doc.value.is_object()) return s;
  if (auto it = doc.value.find("base"); it != doc.value.end() && it->is_string()) {
    // Trailing slashes are cut because callers append paths that begin with one.
    std::string url = it->get<std::string>();
    while (url.ends_with('/')) url.pop_back();
    if (plain_base(url, s.allow_loopback_http)) {
      s.base = url;
    } else {
      base::log("[wiki] {} names a wiki base that is not a plain https URL; using {}", base::debug_form(file), s.base);
    }
  }
  if (auto it = doc.value.find("prompt_folder"); it != doc.value.end() && it->is_string()) {
    const std::string folder = it->get<std::string>();
    if (plain_segment(folder)) {
      s.prompt_folder = folder;
    } else {
      base::log("[wiki] {} names a prompt folder that is not one plain path segment; using {}", base::debug_form(file),
                s.prompt_folder);
    }
  }
  return s;
}

WikiAccess::WikiAccess(Boundaries boundaries) : boundaries_(std::move(boundaries)) {}

// Hands out a copy, so a caller's key stays valid when another request clears the stored one.
std::optional<std::string> WikiAccess::copy_key() {
  std::lock_guard lock(value_lock_);
  return key_;
}

void WikiAccess::store_key(std::optional<std::string> value) {
  std::lock_guard lock(value_lock_);
  key_ = std::move(value);
}

void WikiAccess::forget_key() { store_key(std::nullopt); }

boost::asio::awaitable<std::optional<std::string>> WikiAccess::key() {
  // Held across the wait for the command. A caller that queued here during the first read finds
  // the key on the next line and runs no second command.
  auto held = co_await read_lock_.lock();
  if (auto known = copy_key()) co_return known;
  // The job takes its own copy of the function, so it does not reach back into this object from
  // the blocking pool.
  auto read = [exec = boundaries_.key_source.exec] { return exec(std::string(kKeyCommand)); };
  const workspace::ExecResult output = co_await base::post_blocking("wiki-key", std::move(read));
  // Nothing is stored on a failed or blank read, so the next call tries the file again.
  if (!output) co_return std::nullopt;
  const std::string_view key = base::trim_white_space(*output);
  if (key.empty()) co_return std::nullopt;
  store_key(std::string(key));
  co_return std::string(key);
}

namespace {

// The request to base + path that carries the key, or none when it may not be sent: the key
// travels only inside TLS, and only to the base, so a plain-http base gets no request.
std::optional<net::HttpRequest> keyed_request(const std::string& key, const std::string& path) {
  const WikiSettings settings = wiki_settings();
  const auto parts = net::parse_url(settings.base);
  // Stricter than the settings: a loopback http base that they allow still gets no keyed request.
  if (!parts || parts->scheme != "https" || !path.starts_with('/')) return std::nullopt;
  net::HttpRequest request;
  request.url = settings.base + path;
  request.headers.add("Authorization", "Bearer " + key);
  request.user_agent = "tessaren-desktop";
  request.protocols = "https";
  // A redirect could lead to another host, and the Authorization header must not follow it there.
  request.follow_redirects = false;
  request.timeout = std::chrono::seconds(20);
  request.ca_file = settings.ca_file;
  return request;
}

std::optional<nlohmann::json> json_of_2xx(const net::HttpResponse& answer) {
  if (answer.status < 200 || answer.status > 299) return std::nullopt;
  // Parsing without exceptions marks bad text as discarded, which becomes none. A body of literal
  // null is valid JSON and comes back as a value, so callers must tell the two apart.
  auto value = nlohmann::json::parse(answer.body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<std::optional<nlohmann::json>> WikiAccess::get(std::string path) {
  const auto key = co_await this->key();
  if (!key) co_return std::nullopt;
  auto request = keyed_request(*key, path);
  if (!request) co_return std::nullopt;
  auto send = [fetch = boundaries_.http.fetch, request = std::move(*request)] { return fetch(request); };
  const auto answer = co_await base::post_blocking("wiki-get", std::move(send));
  if (!answer) co_return std::nullopt;
  if (answer->status == 401) {
    // Takes only the value lock, so it does not wait for a key read in progress. This request is
    // not repeated; the following call reads the key anew.
    forget_key();
    co_return std::nullopt;
  }
  co_return json_of_2xx(*answer);
}

boost::asio::awaitable<std::optional<nlohmann::json>> WikiAccess::post(std::string path, nlohmann::json body) {
  const auto key = co_await this->key();
  if (!key) co_return std::nullopt;
  auto request = keyed_request(*key, path);
  if (!request) co_return std::nullopt;
  request->method = "POST";
  request->headers.add("Content-Type", "application/json");
  // Invalid UTF-8 in a string is replaced, where the default handler would throw out of the
  // coroutine.
  request->body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto send = [fetch = boundaries_.http.fetch, request = std::move(*request)] { return fetch(request); };
  const auto answer = co_await base::post_blocking("wiki-post", std::move(send));
  if (!answer) co_return std::nullopt;
  co_return json_of_2xx(*answer);
}

}  // namespace td::ai
