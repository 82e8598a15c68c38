#include "entry/threads_owners.h"

#include <string>
#include <utility>

#include "ai/history/history.h"
#include "ai/history/history_routes.h"
#include "ai/jobs/inject_routes.h"
#include "ai/jobs/run_prompt.h"
#include "ai/mirror/mirror_signals.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/claude_thread.h"
#include "ai/threads/codex_kimi_thread.h"
#include "ai/threads/new_tab_probes.h"
#include "ai/threads/new_threads.h"
#include "base/clock.h"
#include "core/ai/app_events.h"
#include "entry/census_owners.h"
#include "entry/extension_owners.h"
#include "entry/inject_owners.h"

namespace td::entry {

namespace {

ai::History& history();

// The resume the new-thread owner is handed: the history owner is made on the new-thread owner,
// so it is reached when a resume runs, not when the owners are made.
boost::asio::awaitable<std::expected<nlohmann::json, ai::Refusal>> history_resume(std::string kind, std::string sid) {
  co_return co_await ai::ai_threads_resume_impl(history(), std::move(kind), std::move(sid));
}

}  // namespace

const ai::ResumeConversation& program_resume() {
  // Made once and never freed, as the owners that hold it are.
  static const ai::ResumeConversation& resume = *new ai::ResumeConversation(history_resume);
  return resume;
}

namespace {

// Made with new and never destroyed: tasks of the pool may still use them while the process's
// statics go at exit.
ai::NewThreads& new_threads() {
  ai::Delivery& delivery = delivery_owner();
  // The program has one table of new threads; made on first use, never freed. Its proofs of a new
  // tab read the extension's tab list through its delivery's client; its opens count the tabs the
  // program's tab stream mirrors.
  static ai::NewThreads* threads =
      new ai::NewThreads({.clock = base::system_clock(),
                          .census = program_census_run(),
                          .delivery = delivery,
                          .codex_seeded = ai::process_codex_keybinding_seeded(),
                          .resume = program_resume(),
                          .mirror = ai::process_tabs_mirror(),
                          .editor_route = program_editor_route(),
                          .refresh = program_census_refresh(),
                          .wake_editor = program_wake_editor,
                          .pages = {.emit = ai::emit_to_control_app},
                          .probes = ai::extension_new_tab_probes(delivery.extension())});
  return *threads;
}

ai::History& history() {
  // The program has one thread history; made on first use, never freed.
  static ai::History* history = new ai::History({.threads = new_threads(),
                                                  .clock = base::system_clock(),
                                                  .census = program_census_run(),
                                                  .scripts = program_session_scripts(),
                                                  .refresh = program_census_refresh()});
  return *history;
}

}  // namespace

boost::asio::awaitable<std::expected<nlohmann::json, ai::Refusal>> program_new_tab(std::string kind) {
  co_return co_await ai::ai_threads_new_tab_via_keybinding(new_threads(), std::move(kind));
}

boost::asio::awaitable<std::expected<nlohmann::json, ai::Refusal>> program_antigravity_deliver(std::string prompt,
                                                                                           bool submit) {
  co_return co_await ai::ai_threads_antigravity_deliver(new_threads(), std::move(prompt), submit);
}

const ai::RunPromptNewThread& run_prompt_new_threads() {
  // Made with new and never destroyed, as the owner its roads go through.
  static const ai::RunPromptNewThread* const table = [] {
    ai::NewThreads& threads = new_threads();
    auto road = [&threads](auto open) {
      return [&threads, open](ai::RunPromptRequest request, std::string type) {
        return open(threads, std::move(request), std::move(type));
      };
    };
    return new ai::RunPromptNewThread{.roads = {
                                          {"claude", road(&ai::claude_thread_road)},
                                          {"codex", road(&ai::codex_kimi_thread_road)},
                                          {"kimi", road(&ai::codex_kimi_thread_road)},
                                          {"antigravity", road(&ai::antigravity_thread_road)},
                                      }};
  }();
  return *table;
}

void install_threads_owners() {
  ai::NewThreads& threads = new_threads();
  ai::History& past = history();
  ai::install_new_thread_routes(threads);
  ai::install_history_routes(past);
}

}  // namespace td::entry
