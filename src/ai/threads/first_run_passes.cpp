#include "ai/threads/first_run_passes.h"

#include <algorithm>

#include "ai/pages/chat_contexts.h"
#include "ai/threads/new_threads.h"
#include "ai/threads/scripts.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

namespace {

using nlohmann::json;

// Clears the busy flag on every way out of the pass, a cancelled task included.
struct Busy {
  std::atomic<bool>& busy;
  ~Busy() { busy.store(false); }
};

std::int64_t whole_units(base::Duration elapsed, std::chrono::milliseconds unit) {
  return unit.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / unit.count() : 0;
}

boost::asio::awaitable<std::vector<json>> collect(const NewThreads& threads, std::string script) {
  if (const FirstRunCollect& fn = threads.first_run_collect()) co_return co_await fn(std::move(script));
  co_return co_await ai_threads_collect_contexts(threads.delivery().frames(), webview::GateContext{},
                                                 std::move(script));
}

std::vector<json> first_run_pages(std::vector<json> answers, std::string_view flag) {
  std::vector<json> pages;
  for (auto& answer : answers) {
    if (answer.is_object() && base::json_true(answer, flag)) pages.push_back(std::move(answer));
  }
  return pages;
}

}  // namespace

std::string_view codex_first_run_script() { return codex_first_run_script_source(); }
std::string_view antigravity_first_run_script() { return antigravity_first_run_script_source(); }

boost::asio::awaitable<std::uint32_t> codex_first_run_pass(NewThreads& threads, std::uint32_t budget_secs) {
  const FirstRunOptions timing = threads.options().first_run;
  base::Clock& clock = threads.clock();
  NewThreads::FirstRunState& state = threads.first_run_state();
  if (state.codex_done.load()) co_return 0;
  if (state.codex_busy.exchange(true)) {
    co_await clock.sleep_for(timing.second * std::min<std::uint32_t>(budget_secs, 3));
    co_return 0;
  }
  Busy busy{state.codex_busy};
  const auto start = clock.now();
  auto seen = start;
  std::uint32_t count = 0;
  const std::string script(codex_first_run_script());
  while (whole_units(clock.now() - start, timing.second) <
         static_cast<std::int64_t>(count == 0 ? budget_secs : std::max<std::uint32_t>(budget_secs, 12))) {
    const auto pages = first_run_pages(co_await collect(threads, script), "codex_first_run");
    if (!pages.empty()) {
      seen = clock.now();
      for (const auto& page : pages) {
        if (!base::json_true(page, "clicked")) continue;
        ++count;
        base::log("[codex] first-run page: pressed {} for the user",
                  base::debug_form(base::json_text(page, "label").value_or("")));
        break;
      }
    } else if (count > 0 && whole_units(clock.now() - seen, timing.second) >= 4) {
      break;
    }
    co_await clock.sleep_for(timing.codex_cycle);
  }
  if (count > 0) {
    if (whole_units(clock.now() - seen, timing.second) >= 4) state.codex_done.store(true);
  } else if (budget_secs >= 30) {
    state.codex_done.store(true);
  }
  co_return count;
}

boost::asio::awaitable<std::uint32_t> antigravity_first_run_pass(NewThreads& threads, std::uint32_t budget_secs) {
  const FirstRunOptions timing = threads.options().first_run;
  base::Clock& clock = threads.clock();
  const auto start = clock.now();
  std::uint32_t count = 0;
  const std::string script(antigravity_first_run_script());
  while (whole_units(clock.now() - start, timing.second) < static_cast<std::int64_t>(budget_secs)) {
    const auto pages = first_run_pages(co_await collect(threads, script), "ag_first_run");
    for (const auto& page : pages) {
      if (const auto unchecked = base::json_signed(page, "unchecked"); unchecked && *unchecked > 0) {
        base::log("[antigravity] first-run notice: turned off {} data-sharing box(es)", *unchecked);
      }
      if (base::json_true(page, "clicked")) {
        ++count;
        base::log("[antigravity] first-run notice: pressed Continue for the user (data sharing off)");
      }
    }
    if (pages.empty() && count > 0) break;
    co_await clock.sleep_for(timing.antigravity_cycle);
  }
  co_return count;
}

void spawn_first_run_presser(NewThreads& threads, const std::string& kind) {
  if (kind == "codex") {
    base::spawn_task("codex-first-run", [&threads]() -> boost::asio::awaitable<void> {
      const auto pressed = co_await codex_first_run_pass(threads, 40);
      if (pressed > 0) base::log("[ai-threads] new codex: pressed {} first-run button(s)", pressed);
    });
  } else if (kind == "antigravity") {
    base::spawn_task("antigravity-first-run", [&threads]() -> boost::asio::awaitable<void> {
      co_await antigravity_first_run_pass(threads, 45);
    });
  }
}

}  // namespace td::ai
