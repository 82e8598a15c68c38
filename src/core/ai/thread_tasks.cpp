#include "core/ai/ai.h"

namespace td::ai {

base::Slot<ThreadTasks>& thread_tasks() {
  // One install point for the whole process: entry/ installs the real thread tasks here.
  static base::Slot<ThreadTasks> slot(base::unavailable, ThreadTasks{});
  return slot;
}
TD_LIST_SLOT(ai, thread_tasks);

void start_thread_tasks(const shell::AppHandle& app) { thread_tasks().get()->start(app); }

}  // namespace td::ai
