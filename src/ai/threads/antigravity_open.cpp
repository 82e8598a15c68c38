#include "ai/threads/new_thread.h"

namespace td::ai {

boost::asio::awaitable<nlohmann::json> open_antigravity() {
  co_return nlohmann::json{{"ok", false}, {"type", "antigravity"}, {"error", "not available in this build"}};
}

}  // namespace td::ai
