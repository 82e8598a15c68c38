#include "ai/mirror/thread_tasks.h"

#include "ai/ai.h"
#include "ai/mirror/event_drain.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/sweeper.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/webview_follow.h"

namespace td::ai {

void run_thread_tasks(const shell::AppHandle& app, EventDrain& drain) {
  webview_follow_register_app(app);
  spawn_ai_threads_sweeper();
  drain.spawn_drain();
  drain.spawn_listener();
  spawn_ai_tabs_mirror();
  spawn_ai_threads_hook_ensure();
}

}  // namespace td::ai
