#include "setup/cascade/banners.h"

#include <string_view>

#include "base/process_stores.h"
#include "base/tasks.h"
#include "setup/cascade/auth_watcher.h"
#include "setup/cascade/scripts.h"
#include "setup/cascade/setup_platform.h"
#include "shell/script_call.h"

namespace td::setup {

namespace {

constexpr std::string_view kClaudeTitle = "Finish signing in to Claude";

void emit_banner(const shell::AppHandle& app, const nlohmann::json& document) {
  if (app) app->emit("setup-banner", document);
}

// Sent without waiting for the page's answer; the script catches its own errors.
void evaluate(const shell::AppHandle& app, const std::string& label, std::string_view script,
              const nlohmann::json& args) {
  app->eval(label, shell::script_call(script, args), [](const shell::AppShell::EvalResult&) {});
}

std::string variant_of(std::string_view level) {
  if (level == "error" || level == "warn") return std::string(level);
  return "info";
}

}  // namespace

std::atomic<bool>& claude_drama_active() {
  // The process runs one set-up, so one Claude banner state.
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& claude_drama_watcher() {
  // The process runs one set-up, so one Claude sign-in watcher.
  static std::atomic<bool> flag{false};
  return flag;
}

boost::asio::awaitable<std::optional<std::string>> drama_target(shell::AppHandle app) {
  if (!app) co_return std::nullopt;
  const auto labels = co_await app->window_labels_async();
  co_return base::main_window_label(labels);
}

boost::asio::awaitable<void> show_drama(shell::AppHandle app, std::string level, std::string message) {
  emit_banner(app, {{"level", level}, {"message", message}});
  const auto target = co_await drama_target(app);
  if (!target) co_return;
  evaluate(app, *target, drama_show_script(), {{"variant", variant_of(level)}, {"message", message}});
}

boost::asio::awaitable<void> clear_drama(shell::AppHandle app) {
  emit_banner(app, {{"actions", nlohmann::json::array()},
                    {"clear_blocked", true},
                    {"level", "info"},
                    {"message", ""},
                    {"title", ""}});
  const auto target = co_await drama_target(app);
  if (!target) co_return;
  evaluate(app, *target, drama_clear_script(), nlohmann::json::object());
  claude_drama_active().store(false);
}

boost::asio::awaitable<void> show_auth_waiting_banner(shell::AppHandle app, std::string title, std::string message,
                                                      CascadePacing pacing) {
  // No separate sign-in window exists on this platform.
  constexpr bool kSigninWindowOpen = false;
  emit_banner(app, {{"browser_open", kSigninWindowOpen}, {"level", "info"}, {"message", message}, {"title", title}});
  const auto target = co_await drama_target(app);
  if (!target) co_return;
  evaluate(app, *target, drama_show_script(), {{"variant", "waiting"}, {"title", title}, {"message", message}});
  spawn_claude_auth_watcher(app, pacing);
}

boost::asio::awaitable<void> show_auth_waiting_banner_open(shell::AppHandle app, std::string title, std::string message,
                                                           CascadePacing pacing) {
  co_await show_auth_waiting_banner(std::move(app), std::move(title), std::move(message), pacing);
}

boost::asio::awaitable<void> show_claude_cli_auth_prompt(shell::AppHandle app, std::string message,
                                                         CascadePacing pacing) {
  const nlohmann::json actions =
      nlohmann::json::array({{{"id", "retry"}, {"label", "Retry Claude sign-in"}, {"step", "claude-auth"}}});
  emit_glass_banner(app, std::string(kClaudeTitle), message, actions);
  const auto target = co_await drama_target(app);
  if (!target) co_return;
  evaluate(app, *target, drama_show_script(), {{"variant", "claude"}, {"message", message}});
  spawn_claude_auth_watcher(app, pacing);
  browser_notify(app, kClaudeTitle, message, true);
}

void emit_glass_banner(const shell::AppHandle& app, const std::string& title, const std::string& message,
                       const nlohmann::json& actions) {
  emit_banner(app, {{"actions", actions}, {"level", "warn"}, {"message", message}, {"title", title}});
}

void post_show_drama(const shell::AppHandle& app, std::string level, std::string message) {
  base::spawn_task("setup-banner", show_drama(app, std::move(level), std::move(message)));
}

void post_clear_drama(const shell::AppHandle& app) { base::spawn_task("setup-banner-clear", clear_drama(app)); }

}  // namespace td::setup
