#include "ai/mirror/hook_ensure.h"

namespace td::ai {

void spawn_ai_threads_hook_ensure() {}

}  // namespace td::ai
