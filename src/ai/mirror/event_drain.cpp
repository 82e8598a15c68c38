#include "ai/mirror/event_drain.h"

namespace td::ai {

void spawn_ai_threads_event_drain() {}
void spawn_ai_threads_binding_listener() {}

}  // namespace td::ai
