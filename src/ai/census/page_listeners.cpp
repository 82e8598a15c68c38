#include "ai/census/page_listeners.h"

namespace td::ai {

void ai_threads_attach_listeners() {}

}  // namespace td::ai
