#include "ai/mirror/webview_follow.h"

namespace td::ai {

void webview_follow_on_census(const nlohmann::json&) {}

}  // namespace td::ai
