/*
 * Runs the background jobs for the editor page as coroutines: two evaluate scripts in the
 * workbench page, and one only posts a request to the extension. Scripts go through one helper
 * that turns a failed evaluation into an error value, which the jobs treat as "page not ready, try
 * again". Pauses and deadlines use the injected clock. A suspended job still uses the object's
 * members, so the object must outlive it.
 */
#include "ai/mirror/page_jobs.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/extension_client.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "webview/eval/context_eval.h"
#include "core/workspace/exec/editor_wake.h"

namespace td::ai {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStorageTries = 12;
constexpr auto kStoragePause = std::chrono::seconds(5);
constexpr auto kGuardStep = std::chrono::seconds(3);
constexpr std::int64_t kGuardLifeSecs = 180;
constexpr std::int64_t kGuardWatchSecs = 24;
constexpr auto kWarmPause = std::chrono::seconds(3);

// Built outside the coroutines (g++ 12 miscompiles some braced initialisers inside them).
json close_sidebar_body() { return json{{"command", "workbench.action.closeSidebar"}, {"nowait", true}}; }

// Truncates, so 24.9 s counts as 24; the limits below compare whole seconds.
std::int64_t whole_secs(Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace


boost::asio::awaitable<std::expected<json, std::string>> workbench_page_eval(const webview::FrameBus& frames,
                                                                           std::string script, bool await_promise) {
  // The ports are read anew on every call, so a later try can reach an editor that has since come
  // up on another port.
  auto outcome = co_await webview::cdp_eval_in_target(frames, frames.current_ports(), "workbench", std::nullopt,
                                                      std::nullopt, std::nullopt, std::move(script), await_promise);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return std::move(outcome->value);
}

boost::asio::awaitable<void> PageJobs::request_persistent_storage() {
  std::string last_error;
  for (int attempt = 0; attempt < kStorageTries; ++attempt) {
    // No pause before the first try: twelve failures mean eleven pauses, 55 s plus the evaluations
    // themselves.
    if (attempt > 0) co_await clock_.sleep_for(kStoragePause);
    auto value = co_await workbench_page_eval(frames_, std::string(editor_storage_persist_script_source()), true);
    // Only a failed evaluation is retried; whatever value the page gives ends the job, and
    // "already" ends it without a log line.
    if (!value) {
      last_error = value.error();
      continue;
    }
    const std::string text = value->is_string() ? value->get<std::string>() : std::string();
    if (text == "already") co_return;
    base::log("[editor] persistent storage for the editor: {}", text);
    co_return;
  }
  base::log("[editor] persistent storage request failed after 12 tries: {}", last_error);
}

boost::asio::awaitable<void> PageJobs::explorer_guard() {
  const auto started = clock_.now();
  int closes = 0;
  std::optional<Clock::time_point> first_answer;
  bool installed = false;
  for (;;) {
    // The overall limit, which also ends the job when the page never answers. It is checked before
    // the pause, so a last round may finish a little past 180 s.
    if (whole_secs(clock_.now() - started) >= kGuardLifeSecs) break;
    co_await clock_.sleep_for(kGuardStep);
    // Tried each round until one evaluation succeeds. Any value stops the tries, but only
    // "installed" is logged.
    if (!installed) {
      auto value = co_await workbench_page_eval(frames_, std::string(explorer_guard_script_source()), false);
      if (value) {
        installed = true;
        if (value->is_string() && value->get<std::string>() == "installed") {
          base::log("[layout] Explorer guard installed in the editor page");
        }
      }
    }
    auto probe = co_await workbench_page_eval(frames_, std::string(explorer_probe_script_source()), false);
    // A failed probe skips the watch check at the bottom, leaving the overall limit to end the
    // loop.
    if (!probe) continue;
    // The watch time runs from the page's first answer, not from the start of the job, so a slow
    // load does not use it up.
    if (!first_answer) first_answer = clock_.now();
    if (probe->is_string() && probe->get<std::string>().starts_with("shown:explorer")) {
      // The post's result is dropped because the next probe shows whether the side bar is still
      // open, and the close is then sent again.
      json body = close_sidebar_body();
      (void)co_await extension_.post_json("/command", std::move(body), 5);
      ++closes;
    }
    // With instant answers the probes fall at 0, 3, ... 24 s after the first one; 24 is not above
    // the limit, so the probe at 27 s is the last.
    if (whole_secs(clock_.now() - *first_answer) > kGuardWatchSecs) break;
  }
  if (closes > 0) {
    base::log("[layout] the editor (re)loaded with the Explorer open: closed it ({}x in the first 25 s it was up, "
              "{} s after attach)",
              closes, whole_secs(clock_.now() - started));
  }
}

boost::asio::awaitable<void> PageJobs::codex_warm_up_request() {
  co_await clock_.sleep_for(kWarmPause);
  json body = json::object();
  auto answer = co_await extension_.post_json("/codex/warm", std::move(body), 120);
  if (answer) {
    // The replace handler matters: by default dump throws on invalid UTF-8, which would end the
    // job with an exception instead of a log line.
    const std::string text = answer->dump(-1, ' ', false, json::error_handler_t::replace);
    base::log("[ai-tabs] codex warm-up asked after the host restart: {}", base::utf8_prefix(text, 160));
    co_return;
  }
  workspace::wake_note("codex",
                       fmt::format("codex warm-up could not be asked for: {}", base::utf8_prefix(answer.error(), 120)));
}

}  // namespace td::ai
