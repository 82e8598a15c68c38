#include "ai/threads/new_thread.h"

namespace td::ai {

// Until the extension-command path is built no tab is proved.
boost::asio::awaitable<std::optional<nlohmann::json>> open_by_extension_command(NewThreadRequest request) {
  co_return nlohmann::json{{"ok", false}, {"type", request.kind}, {"error", "not available in this build"}};
}

}  // namespace td::ai
