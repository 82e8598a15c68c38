/*
 * Relays a page's call to the cloud service with the saved session token as its cookie, then
 * brings the local session and profile files in line with the answer. auth_proxy hands everything
 * to relay, which signs out locally, refuses the call, or makes one HTTP exchange. After an answer
 * the order matters: a renewed token is saved first, then a 401 is judged against the saved token,
 * and last the profile is cached. The session file is shared with other calls in flight, so it is
 * read again before a 401 may clear it.
 */
#include "cloud/auth_proxy.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/guarded.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/user_cache.h"
#include "cloud/cloud_refusal.h"
#include "cloud/cloud_service.h"
#include "cloud/session_check.h"
#include "cloud/session_files.h"
#include "net/http_client.h"
#include "core/telemetry/telemetry.h"
#include "core/updater/updater.h"
#include "workspace/services/api_key_files.h"

namespace td::cloud {

namespace {

bool plain_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  }
  return true;
}

}  // namespace

std::string cloud_wire_method(const std::string& method) {
  if (method == "POST" || method == "PATCH" || method == "DELETE" || method == "PUT") return method;
  return "GET";
}

// Gives "abc" for "session_token=abc; Path=/" and nothing for "session_token=; Path=/", so a
// cookie with an empty value never replaces a saved token.
std::optional<std::string> session_cookie_token(std::string_view value) {
  static constexpr std::string_view kName = "session_token=";
  if (!plain_visible_ascii(value)) return std::nullopt;
  const auto at = value.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + kName.size());
  // A repeated name ends the first value: "session_token=a session_token=b" gives "a" after the
  // trim.
  if (const auto again = rest.find(kName); again != std::string_view::npos) rest = rest.substr(0, again);
  if (const auto semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
  rest = base::trim_white_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

namespace {

nlohmann::json sign_out(const base::Clock& clock) {
  remove_file(session_file_path());
  remove_file(replay_copy_path());
  write_signed_out_flag(clock);
  base::log("[auth] Local session cleared (replay copy dropped, automatic sign-in parked until the user clicks Sign in)");
  // Runs as a task of its own, so the page's sign-out answer does not wait for the key files.
  base::spawn_blocking("auth-logout-keys", [] { workspace::clear_api_key_on_logout(); });
  return {{"cleared", true}, {"ok", true}};
}

// `sent` is the token the refused request carried. If the file now holds another one, the 401 says
// nothing about it: with "A" sent and "B" saved, "B" stays. A missing token reads as "" and takes
// the same early exit.
void apply_401_rule(const std::string& path, const std::string& sent) {
  const std::string now_saved = read_session_token().value_or("");
  if (now_saved != sent) {
    base::log("[auth] 401 ignored: a newer session token landed while this request was in flight");
    return;
  }
  // A 401 on exactly "/user" settles the matter for the token. Other paths may refuse for reasons
  // of their own, so there the session check decides first.
  if (path == "/user") {
    remove_file(session_file_path());
    base::log("[auth] 401: the session we sent is expired, cleared it");
    return;
  }
  const std::string verdict = velk_session_check();
  base::log("[auth] 401 from {}: the saved session checks {} on /user, {}", path, verdict,
            verdict == "dead" ? "cleared" : "kept");
}

void note_offline(const std::string& path, bool has_session, bool cached, const AuthProxyOptions& options) {
  const std::optional<std::uint32_t> suppressed =
      options.offline_log.note(options.clock->now(), options.offline_log_window);
  if (!suppressed) return;
  const std::string suffix =
      *suppressed > 0 ? fmt::format(" [+{} identical suppressed in the last 10s]", *suppressed) : std::string();
  base::log("[auth] Network unreachable for {}, offline (has_session={}, cached_user={}){}", path, has_session, cached,
            suffix);
}

// The old id must be read before the cache is overwritten, or the new profile would be compared
// with itself. With "u1" cached, an answer for "u1" only refreshes the cache, while "u2", or no
// cached id, also reports a new identity.
void keep_profile(const nlohmann::json& data, const telemetry::CascadeRecorder& events) {
  std::optional<std::string> previous;
  if (auto cached = base::read_user_cache(); cached && cached->is_object()) {
    const auto it = cached->find("id");
    if (it != cached->end() && it->is_string()) previous = it->get<std::string>();
  }
  base::write_user_cache(data);
  const auto it = data.find("id");
  // A profile without a usable id is still cached, but cannot count as a sign-in.
  if (it == data.end() || !it->is_string() || it->get<std::string>().empty()) return;
  const std::string id = it->get<std::string>();
  if (previous && *previous == id) return;
  updater::identity_changed();
  events.signin();
}

}  // namespace

// With a 10 s window, failures at 0, 3, 7 and 12 s return 0, none, none and 2. The call that
// returns a count starts the next window and is not part of that count. The lock keeps calls from
// several threads from losing counts.
std::optional<std::uint32_t> OfflineLog::note(base::TimePoint now, base::Duration window) {
  std::lock_guard lock(last_.mutex);
  if (!last_.value) {
    last_.value.emplace(now, 0);
    return 0;
  }
  if (now - last_.value->first >= window) {
    const std::uint32_t counted = last_.value->second;
    last_.value.emplace(now, 0);
    return counted;
  }
  ++last_.value->second;
  return std::nullopt;
}

namespace {

// The relay itself: the service's answer, or why there is none.
std::expected<nlohmann::json, CloudRefusal> relay(const std::string& path, const std::string& method,
                                                  const nlohmann::json& body, const AuthProxyOptions& options) {
  // Tested ahead of the path check and the service address, so signing out works even when no
  // address can be had.
  if (path.find("clear-local") != std::string::npos) return sign_out(*options.clock);
  // The cookie goes to the cloud service alone: a path must not turn the address into another host's.
  if (!path.starts_with("/")) return std::unexpected(CloudRefusal{CloudRefusalCode::bad_path, "path must start with /"});
  const auto base = api_base();
  if (!base) return cloud_failure(base.error());

  // Kept for the whole call: the 401 rule needs the token that was really sent, not the one saved
  // by then.
  const std::optional<std::string> sent = read_session_token();
  net::HttpRequest request;
  request.method = cloud_wire_method(method);
  request.url = *base + path;
  request.user_agent = std::string(kUserAgent);
  request.protocols = cloud_settings().allow_loopback_http ? "http,https" : "https";
  // Bounded: a service that never answers held the page's call and its worker thread forever.
  request.timeout = std::chrono::seconds(60);
  if (sent) request.headers.add("Cookie", "session_token=" + *sent);
  if (!body.is_null()) {
    request.headers.add("Content-Type", "application/json");
    // Invalid UTF-8 in a page's text is replaced; the default handler would throw here.
    request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const auto answer = net::exchange(request);
  if (!answer) {
    const bool offline = is_network_error(answer.error());
    const bool has_session = sent.has_value();
    nlohmann::json cached_user = nullptr;
    // The cached profile is offered only while a session is saved, so a signed-out page is not
    // shown the last user.
    if (offline && has_session) {
      if (auto cached = base::read_user_cache()) cached_user = *cached;
    }
    if (offline) note_offline(path, has_session, !cached_user.is_null(), options);
    return std::unexpected(CloudRefusal{
        CloudRefusalCode::service_unreachable, answer.error().text(),
        nlohmann::json{{"offline", offline}, {"has_session", has_session}, {"cached_user", std::move(cached_user)}}});
  }

  // Done for any status and before the 401 rule, so a token renewed by this very answer is seen
  // there as newer and survives. With several session cookies the last one stays.
  for (const auto& field : answer->headers) {
    if (!base::iequals(field.name, "set-cookie")) continue;
    if (auto token = session_cookie_token(field.value)) {
      write_token(session_file_path(), *token);
      base::log("[auth] Session token saved");
    }
  }
  if (answer->status == 401 && sent) apply_401_rule(path, *sent);

  nlohmann::json data = nlohmann::json::parse(answer->body, nullptr, false);
  // An empty or non-JSON body, such as an HTML error page, becomes null data; the status still
  // reaches the page.
  if (data.is_discarded()) data = nullptr;
  const bool ok = answer->status >= 200 && answer->status <= 299;
  if (path == "/user" && method == "GET" && ok && data.is_object()) keep_profile(data, options.events);
  // An HTTP error is an answer, not a refusal: a 500 returns here with ok false and status 500.
  return nlohmann::json{{"data", data}, {"expired", answer->status == 401}, {"ok", ok}, {"status", answer->status}};
}

}  // namespace

std::expected<nlohmann::json, std::string> auth_proxy(const std::string& path, const std::string& method,
                                                      const nlohmann::json& body, const AuthProxyOptions& options) {
  return handed_out(relay(path, method, body, options));
}

}  // namespace td::cloud
