#include "ai/ai.h"

#include "base/log.h"
#include "base/module_info.h"

// The AI-thread engine is not part of this build: no task runs, the shell page is reached only
// through the main web view.

namespace td::ai {

void start_thread_workers(const shell::AppHandle&) { base::log("[app] AI-thread workers: {}", base::kNotAvailable); }

base::Slot<ThreadTasks>& thread_tasks() {
  static base::Slot<ThreadTasks> slot(base::unavailable, ThreadTasks{});
  return slot;
}
TD_LIST_SLOT(ai, thread_tasks);

void start_thread_tasks(const shell::AppHandle& app) { thread_tasks().get()->start(app); }

std::optional<ShellPageEval> shell_page_evaluator() { return std::nullopt; }

}  // namespace td::ai
