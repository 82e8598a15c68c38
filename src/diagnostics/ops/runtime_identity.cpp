/*
 * Publishes where this running instance can be reached: a record of its ports, process and version
 * goes by PATCH into the signed-in user's cloud settings, under a key made from the computer's
 * name. publish_runtime_identity_once takes the steps in order, from session token over service
 * address and record to the request itself, and after a success sends a second request that clears
 * an older key. A failure before that second request gives false, so that the caller can try again
 * later.
 */
#include "diagnostics/ops/runtime_identity.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode_case.h"
#include "base/utf8.h"
#include "cloud/cloud_service.h"
#include "cloud/session_files.h"
#include "core/diagnostics/diagnostics.h"
#include "net/http_client.h"

namespace td::diagnostics {
namespace {

using nlohmann::json;

constexpr std::string_view kSettingsPath = "/user/tessaren/settings";
// Applies to each request on its own, and a successful publication sends two, one after the other.
constexpr auto kRequestLimit = std::chrono::seconds(10);

// Takes a whole code point rather than a byte, so an accented letter such as U+00E9 is refused,
// whatever the locale.
bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string install_path() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  // A path on Linux may hold bytes that are not UTF-8, and dumping the record would throw on them,
  // hence the lossy conversion. An unreadable link gives an empty path and does not stop the
  // publication.
  return error ? std::string() : base::utf8_lossy(path.string());
}

std::uint64_t unix_seconds(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; the cast alone would turn the negative count into a huge
  // number.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::expected<net::HttpResponse, std::string> patch(const net::HttpClient& http, const std::string& url,
                                                    const std::string& token, const json& body) {
  net::HttpRequest request;
  request.method = "PATCH";
  request.url = url;
  request.headers = {{"Cookie", "session_token=" + token}, {"Content-Type", "application/json"}};
  request.user_agent = "tessaren-desktop";
  request.body = body.dump();
  request.timeout = kRequestLimit;
  return http.fetch(request);
}

// The code and its standard reason phrase ("401 Unauthorized"), whatever the server wrote.
std::string status_with_reason(long status) {
  namespace http = boost::beast::http;
  // The range is checked first so that a negative status is not cast to unsigned.
  const auto code = status >= 100 && status <= 999 ? http::int_to_status(static_cast<unsigned>(status))
                                                   : http::status::unknown;
  std::string_view reason;
  if (code != http::status::unknown) {
    const auto words = http::obsolete_reason(code);
    reason = std::string_view(words.data(), words.size());
  }
  // An unknown code leaves the reason empty, and a placeholder in angle brackets is no phrase
  // either; both show the bare number, as in "799".
  if (reason.empty() || reason.starts_with('<')) return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace

std::string machine_key(std::string_view machine_name) {
  const std::string lower = base::unicode_lower(machine_name);
  std::string key;
  // Walks by decoded character, not by byte, so a multi-byte letter becomes one "_": "Büro-PC 2"
  // gives "b_ro_pc_2".
  for (std::size_t at = 0; at < lower.size();) {
    const auto c = base::decode_utf8(lower, at);
    key += ascii_alnum(c.value) ? static_cast<char>(c.value) : '_';
    // A decoded length of 0 still moves on by one byte, otherwise the loop would not end.
    at += c.length > 0 ? c.length : 1;
  }
  return key;
}

std::string machine_name() {
  char name[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so the name is
  // terminated even if the system cut it to fit.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

json runtime_record(const base::PortConfig& ports, const std::string& version, const base::Clock& clock) {
  // nlohmann's object keeps its members in byte order, which is the record's order.
  return json{{"cdp", ports.cdp},
              {"code_server", ports.code_server},
              {"control", ports.control},
              {"host", ports.hostname},
              {"install_path", install_path()},
              {"instance_id", instance_id()},
              {"pid", ::getpid()},
              {"proxy", ports.proxy},
              {"ts", unix_seconds(clock)},
              {"version", version}};
}

bool publish_runtime_identity_once(const std::string& version, const base::Clock& clock, const net::HttpClient& http) {
  const auto token = cloud::read_session_token();
  // Having no session is an ordinary state, not a failure, so this return leaves no log line.
  if (!token) return false;
  const base::PortConfig ports = base::get_runtime_ports();
  const std::string key = machine_key(machine_name());
  const auto base_url = cloud::api_base();
  if (!base_url) {
    base::log("[runtime-kv] publish failed: {}, will retry", base_url.error());
    return false;
  }
  const std::string url = *base_url + std::string(kSettingsPath);
  const json record = runtime_record(ports, version, clock);
  // The record is dumped to text first, so the setting's value is a JSON string holding JSON,
  // which a reader has to parse a second time.
  const auto first = patch(http, url, *token, json{{"key", "tessaren.runtime." + key}, {"value", record.dump()}});
  if (!first) {
    base::log("[runtime-kv] publish failed: {}, will retry", first.error());
    return false;
  }
  // Any 2xx status counts as accepted; a redirect or an error status is a refusal.
  if (first->status < 200 || first->status > 299) {
    base::log("[runtime-kv] publish rejected: HTTP {}, will retry", status_with_reason(first->status));
    return false;
  }
  base::log("[runtime-kv] published tessaren.runtime.{} (control={}, instance={})", key, ports.control,
            record["instance_id"].get<std::string>());
  // The older, differently shaped key of the same computer is cleared; its outcome does not matter.
  (void)patch(http, url, *token, json{{"key", "desktop.runtime." + key + ".tessaren"}, {"value", nullptr}});
  return true;
}

}  // namespace td::diagnostics
