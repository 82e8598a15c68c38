#include "ai/mirror/dom_intake.h"

namespace td::ai {

void ai_threads_ingest_dom_event(nlohmann::json) {}

}  // namespace td::ai
