#pragma once

// Small operations the step bodies and the cascade share: asking for the cloud sign-in as soon as
// the workspace exists, opening (and reopening) the cloud sign-in in the browser, and editor
// reloads with their rate-limit arithmetic (the editor gates, a library above this one, reload
// through here too). Switching the workspace to NAT networking has no meaning on this platform
// and completes at once.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/sign_in_intents.h"
#include "control/url_opener.h"
#include "core/telemetry/telemetry.h"
#include "setup/cascade/step_log.h"
#include "shell/app_shell.h"

namespace td::setup {

// Unless a cloud session file exists: logs, records the sign-in screen and asks the pages
// ("velk-signin-early") to show the cloud sign-in; returns at once.
void request_velk_signin_early(const shell::AppHandle& app, const telemetry::CascadeRecorder& recorder);

// What opening the cloud sign-in reaches: the cloud's sign-in intents (the program's own, or a
// test's) and the opener of its address (always handed: the program's is made once
// in entry/).
struct SigninOpening {
  cloud::SignInIntents intents;
  control::UrlOpener opener;
};

// Starts or reuses a sign-in intent and opens its address fresh in the default browser profile;
// failures are logged. Does not wait for the user.
boost::asio::awaitable<void> sl_open_velk_signin(SigninOpening with, shell::AppHandle app, bool user_requested,
                                                 std::string reason);
// The same after the user closed the sign-in window: attempt of limit, an automatic request.
boost::asio::awaitable<void> sl_reopen_velk_signin(SigninOpening with, shell::AppHandle app, std::uint32_t attempt,
                                                   std::uint32_t limit);
// The reopen above as activate-editor's sign-in wait asks for it (the set-up steps' owner holds it,
// handed the program's by entry/; a test records it instead).
struct SigninWindow {
  std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::uint32_t attempt, std::uint32_t limit)> reopen;
};
// The program's: the reopen with `intents` (the program's) and `opener`.
SigninWindow signin_window(cloud::SignInIntents intents, control::UrlOpener opener);

// Seconds since the last editor reload on the clock's wall time; the largest value when none was
// recorded, 0 when the clock reads earlier than the recorded time.
std::uint64_t secs_since_vscode_reload(const base::Clock& clock);
inline bool editor_reload_due(std::uint64_t elapsed, std::uint64_t interval) { return elapsed >= interval; }
// Emits "reload-vscode-iframe" {} to every window and stamps the reload time.
void request_editor_reload(const shell::AppHandle& app);
// The reload clock above and the reload itself ("reload-vscode-iframe" to every window, stamped
// for the rate limit) as activate-editor takes them (the set-up steps' owner holds them; a test
// runs them on its own clock instead).
struct EditorReload {
  std::function<std::uint64_t()> secs_since = [] { return secs_since_vscode_reload(base::system_clock()); };
  std::function<void(const shell::AppHandle& app)> request = request_editor_reload;
};

// The workspace shares this computer's network: there is no mode to switch.
inline void switch_to_nat_once(WslStepLog&, std::string_view) {}

}  // namespace td::setup
