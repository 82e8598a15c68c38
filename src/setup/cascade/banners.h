#pragma once

// The set-up banner: one banner at a time across the top of the main page, sent two ways at once,
// as the "setup-banner" document the pages turn into their toast and the set-up page's banner,
// and as a script that builds the banner element in the main page directly. Nothing here reports
// failure to its caller: events and scripts that cannot be delivered are dropped.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "setup/cascade/cascade_timing.h"
#include "shell/app_shell.h"

namespace td::setup {

// A Claude-related banner of set-up is up (the sign-in waiting banner or the Claude sign-in
// prompt); a halting cascade then leaves it in place.
std::atomic<bool>& claude_drama_active();
// The Claude sign-in watcher runs.
std::atomic<bool>& claude_drama_watcher();

// A banner of a level: "error" ("Setup stopped"), "warn" ("Action needed"), anything else
// ("Heads up").
boost::asio::awaitable<void> show_drama(shell::AppHandle app, std::string level, std::string message);
// Takes the banner down, and lowers claude_drama_active once the main page was reached.
boost::asio::awaitable<void> clear_drama(shell::AppHandle app);
// A sign-in is waiting in the browser; starts the Claude sign-in watcher when the main page
// showed it.
boost::asio::awaitable<void> show_auth_waiting_banner(shell::AppHandle app, std::string title, std::string message,
                                                      CascadePacing pacing);
boost::asio::awaitable<void> show_auth_waiting_banner_open(shell::AppHandle app, std::string title, std::string message,
                                                           CascadePacing pacing);
// The Claude sign-in needs one more click: the banner with its Retry button, the watcher and a
// system notification.
boost::asio::awaitable<void> show_claude_cli_auth_prompt(shell::AppHandle app, std::string message,
                                                         CascadePacing pacing);
// The sign-in banners as the proving steps put them up and take them down (the set-up steps' owner
// holds them; a test records them instead): the program's own, whose watcher resumes the cascade
// on the program's pacing over `waits` and `runner` with its events sent by `sender` (all live for
// the process).
struct SigninBanners {
  SigninBanners(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner, telemetry::Sender& sender)
      : show_waiting([&waits, &runner, &sender](shell::AppHandle app, std::string title, std::string message) {
          return show_auth_waiting_banner_open(std::move(app), std::move(title), std::move(message),
                                               program_pacing(waits, runner, sender));
        }),
        show_claude_prompt([&waits, &runner, &sender](shell::AppHandle app, std::string message) {
          return show_claude_cli_auth_prompt(std::move(app), std::move(message),
                                             program_pacing(waits, runner, sender));
        }) {}

  std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::string title, std::string message)>
      show_waiting;
  std::function<boost::asio::awaitable<void>(shell::AppHandle app, std::string message)> show_claude_prompt;
  std::function<boost::asio::awaitable<void>(shell::AppHandle app)> clear = clear_drama;
};

// The event part of a warning banner with actions.
void emit_glass_banner(const shell::AppHandle& app, const std::string& title, const std::string& message,
                       const nlohmann::json& actions);

// For callers that are not coroutines: the banner is put up (or down) as a task of its own.
void post_show_drama(const shell::AppHandle& app, std::string level, std::string message);
void post_clear_drama(const shell::AppHandle& app);

// The main page's label ("td", else "main"); none when neither exists.
boost::asio::awaitable<std::optional<std::string>> drama_target(shell::AppHandle app);

}  // namespace td::setup
