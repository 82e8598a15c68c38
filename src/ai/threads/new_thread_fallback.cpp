#include "ai/threads/new_thread.h"

namespace td::ai {

boost::asio::awaitable<nlohmann::json> open_by_fallback(NewThreadRequest request) {
  co_return nlohmann::json{{"ok", false}, {"type", request.kind}, {"error", "not available in this build"}};
}

}  // namespace td::ai
