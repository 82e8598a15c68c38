#include "ai/mirror/tabs_stream.h"

namespace td::ai {

void spawn_ai_tabs_mirror() {}

}  // namespace td::ai
