#include "ai/mirror/thread_tasks.h"

#include "core/ai/ai.h"
#include "ai/mirror/agent_tools.h"
#include "ai/mirror/event_drain.h"
#include "ai/mirror/hook_ensure.h"
#include "ai/mirror/sweeper.h"
#include "ai/mirror/tabs_stream.h"
#include "ai/mirror/webview_follow.h"

namespace td::ai {

void run_thread_tasks(const shell::AppHandle& app, ThreadTaskOwners owners) {
  owners.follow.register_app(app);
  spawn_ai_threads_sweeper();
  owners.drain.spawn_drain();
  owners.drain.spawn_listener();
  owners.tabs.spawn();
  owners.tools.spawn_hook_ensure();
}

}  // namespace td::ai
