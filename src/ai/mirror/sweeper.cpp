#include "ai/mirror/sweeper.h"

namespace td::ai {

void spawn_ai_threads_sweeper() {}

}  // namespace td::ai
