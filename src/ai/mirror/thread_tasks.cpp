#include "ai/mirror/thread_tasks.h"

#include "ai/ai.h"
#include "ai/mirror/event_drain.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/sweeper.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/webview_follow.h"

namespace td::ai {

void run_thread_tasks(const shell::AppHandle& app) {
  webview_follow_register_app(app);
  spawn_ai_threads_sweeper();
  spawn_ai_threads_event_drain();
  spawn_ai_threads_binding_listener();
  spawn_ai_tabs_mirror();
  spawn_ai_threads_hook_ensure();
}

}  // namespace td::ai
