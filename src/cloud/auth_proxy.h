#pragma once

// The pages' door to the cloud API: `auth_proxy` adds the session cookie from the session file,
// forwards the request, keeps the session files in step with the answer (renewed and expired
// sessions) and the cached profile current, and answers the page one JSON shape. A path holding
// "clear-local" is the sign-out instead, and sends nothing. Blocking: call it from the blocking
// pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/telemetry/telemetry.h"

namespace td::cloud {

// The throttle of the auth proxy's offline log line: when the last line was logged and how many
// offline failures were counted since. The program's one is made in entry/; a test makes its own.
class OfflineLog {
 public:
  // An offline failure at `now`: logged (with the failures counted since the last logged line) once
  // `window` has passed since that line, otherwise counted only (none).
  std::optional<std::uint32_t> note(base::TimePoint now, base::Duration window);

 private:
  base::Guarded<std::optional<std::pair<base::TimePoint, std::uint32_t>>> last_;
};

struct AuthProxyOptions {
  // Offline failures inside this window after a logged one are counted, not logged.
  std::chrono::steady_clock::duration offline_log_window = std::chrono::seconds(10);
  // The clock of that window and of the signed-out stamp: the program's, unless a test hands its own.
  const base::Clock* clock = &base::system_clock();
  // Where a new signed-in identity is reported (its "signin" event): always handed (the program's
  // are its sender's).
  telemetry::CascadeRecorder events;
  // The throttle of the offline log line; it outlives the call.
  OfflineLog& offline_log;
};

std::expected<nlohmann::json, std::string> auth_proxy(const std::string& path, const std::string& method,
                                                      const nlohmann::json& body,
                                                      const AuthProxyOptions& options);

// The method sent to the cloud service: exactly "POST", "PUT", "PATCH" or "DELETE", else "GET".
std::string cloud_wire_method(const std::string& method);

// The token a set-cookie value carries when it is plain visible text holding a session cookie with
// a value: the text after "session_token=" up to the first ";", trimmed.
std::optional<std::string> session_cookie_token(std::string_view set_cookie);

}  // namespace td::cloud
