#include "ai/mirror/page_jobs.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai/mirror/mirror_page_scripts.h"
#include "ai/mirror/page_jobs_seams.h"
#include "ai/mirror/scripts.h"
#include "ai/pages/extension_client.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "webview/eval/context_eval.h"
#include "workspace/exec/editor_wake.h"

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

PageJobsSeams default_seams() {
  PageJobsSeams seams;
  seams.sleep = [](std::chrono::milliseconds span) { return base::sleep_for(span); };
  seams.now = [] { return Clock::now(); };
  seams.eval = [](std::string script,
                  bool await_promise) -> boost::asio::awaitable<std::expected<json, std::string>> {
    auto outcome = co_await webview::cdp_eval_in_target(base::get_runtime_ports(), "workbench", std::nullopt,
                                                        std::nullopt, std::nullopt, std::move(script), await_promise);
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::move(outcome->value);
  };
  seams.post = [](std::string path, json body, std::uint64_t limit_secs) {
    return velk_vscode_post_json(std::move(path), std::move(body), limit_secs);
  };
  seams.note = [](std::string_view topic, std::string_view message) { workspace::wake_note(topic, message); };
  return seams;
}

// Built outside the coroutines (g++ 12 miscompiles some braced initialisers inside them).
json close_sidebar_body() { return json{{"command", "workbench.action.closeSidebar"}, {"nowait", true}}; }

std::int64_t whole_secs(Clock::duration span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

base::Slot<PageJobsSeams>& page_jobs_seams() {
  static base::Slot<PageJobsSeams> slot(std::make_shared<const PageJobsSeams>(default_seams()));
  return slot;
}
TD_LIST_SLOT(ai, page_jobs_seams);

boost::asio::awaitable<void> request_persistent_storage() {
  const auto seams = page_jobs_seams().get();
  std::string last_error;
  for (int attempt = 0; attempt < kStorageTries; ++attempt) {
    if (attempt > 0) co_await seams->sleep(kStoragePause);
    auto value = co_await seams->eval(std::string(editor_storage_persist_script_source()), true);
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

boost::asio::awaitable<void> explorer_guard() {
  const auto seams = page_jobs_seams().get();
  const auto started = seams->now();
  int closes = 0;
  std::optional<Clock::time_point> first_answer;
  bool installed = false;
  for (;;) {
    if (whole_secs(seams->now() - started) >= kGuardLifeSecs) break;
    co_await seams->sleep(kGuardStep);
    if (!installed) {
      auto value = co_await seams->eval(std::string(explorer_guard_script_source()), false);
      if (value) {
        installed = true;
        if (value->is_string() && value->get<std::string>() == "installed") {
          base::log("[layout] Explorer guard installed in the editor page");
        }
      }
    }
    auto probe = co_await seams->eval(std::string(explorer_probe_script_source()), false);
    if (!probe) continue;
    if (!first_answer) first_answer = seams->now();
    if (probe->is_string() && probe->get<std::string>().starts_with("shown:explorer")) {
      json body = close_sidebar_body();
      (void)co_await seams->post("/command", std::move(body), 5);
      ++closes;
    }
    if (whole_secs(seams->now() - *first_answer) > kGuardWatchSecs) break;
  }
  if (closes > 0) {
    base::log("[layout] the editor (re)loaded with the Explorer open: closed it ({}x in the first 25 s it was up, "
              "{} s after attach)",
              closes, whole_secs(seams->now() - started));
  }
}

boost::asio::awaitable<void> codex_warm_up_request() {
  const auto seams = page_jobs_seams().get();
  co_await seams->sleep(kWarmPause);
  json body = json::object();
  auto answer = co_await seams->post("/codex/warm", std::move(body), 120);
  if (answer) {
    const std::string text = answer->dump(-1, ' ', false, json::error_handler_t::replace);
    base::log("[ai-tabs] codex warm-up asked after the host restart: {}", base::utf8_prefix(text, 160));
    co_return;
  }
  seams->note("codex", fmt::format("codex warm-up could not be asked for: {}", base::utf8_prefix(answer.error(), 120)));
}

}  // namespace td::ai
