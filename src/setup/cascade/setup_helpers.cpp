#include "setup/cascade/setup_helpers.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/editor_coordination.h"
#include "base/log.h"
#include "base/tasks.h"
#include "cloud/cloud_service.h"
#include "cloud/sign_in_intents.h"
#include "control/url_opener.h"
#include "core/telemetry/telemetry.h"

namespace td::setup {

void request_velk_signin_early(const shell::AppHandle& app, const telemetry::CascadeRecorder& recorder) {
  std::error_code ec;
  if (std::filesystem::exists(base::dirs_path_pub("tessaren-session.txt"), ec)) return;
  base::log("{} workspace built, not signed in yet: opening the Velk sign-in and carrying on with the steps that do "
            "not need it",
            "[run_all]");
  recorder.signin_screen("shown", std::nullopt);
  if (app) app->emit("velk-signin-early", nlohmann::json::object());
}

boost::asio::awaitable<void> sl_open_velk_signin(SigninOpening with, shell::AppHandle app, bool user_requested,
                                                 std::string reason) {
  auto start = [start = with.intents.start, app, user_requested, reason] { return start(app, user_requested, reason); };
  const auto intent = co_await base::post_blocking("velk-signin-intent", std::move(start));
  if (!intent) {
    base::log("[auth] reopen failed to get an intent: {}", intent.error());
    co_return;
  }
  std::string address;
  if (intent->contains("auth_url") && (*intent)["auth_url"].is_string()) {
    address = (*intent)["auth_url"].get<std::string>();
  } else if (intent->contains("token") && (*intent)["token"].is_string()) {
    const std::string base_url = cloud::cloud_settings().approval_base;
    // Without the page's address there is nothing sensible to open.
    if (base_url.empty()) co_return;
    address = base_url + "/auth/intent?token=" + (*intent)["token"].get<std::string>();
  } else {
    co_return;
  }
  // A fresh window of the default browser's "Default" profile.
  base::log("[browser] Opening {} in {}:{} fresh={}", base::mask_url_secrets(address), "default", "Default", true);
  const auto opened = co_await with.opener.open_bg(address, "default", "Default", true, false);
  if (!opened) base::log("[auth] reopen could not launch the browser: {}", opened.error());
}

boost::asio::awaitable<void> sl_reopen_velk_signin(SigninOpening with, shell::AppHandle app, std::uint32_t attempt,
                                                   std::uint32_t limit) {
  base::log("[auth] the Velk sign-in window was closed, reopening it ({} of {})", attempt, limit);
  co_await sl_open_velk_signin(std::move(with), std::move(app), false, "setup_window_closed");
}

SigninWindow signin_window(cloud::SignInIntents intents, control::UrlOpener opener) {
  return {.reopen = [intents = std::move(intents), opener = std::move(opener)](shell::AppHandle app,
                                                                             std::uint32_t attempt,
                                                                             std::uint32_t limit) {
    return sl_reopen_velk_signin(SigninOpening{.intents = intents, .opener = opener}, std::move(app), attempt, limit);
  }};
}

std::uint64_t secs_since_vscode_reload(const base::Clock& clock) {
  const std::uint64_t last = base::last_vscode_reload();
  if (last == 0) return std::numeric_limits<std::uint64_t>::max();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  if (now < 0 || static_cast<std::uint64_t>(now) < last) return 0;
  return static_cast<std::uint64_t>(now) - last;
}

void request_editor_reload(const shell::AppHandle& app) {
  if (app) {
    // The page may be gone or between loads; the stamp still counts the request.
    try {
      app->emit("reload-vscode-iframe", nlohmann::json::object());
    } catch (const std::exception&) {
    }
  }
  base::note_vscode_reload();
}


}  // namespace td::setup
