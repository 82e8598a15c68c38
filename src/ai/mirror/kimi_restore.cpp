#include "ai/mirror/kimi_restore.h"

namespace td::ai {

boost::asio::awaitable<void> kimi_restore_after_connect(std::uint16_t) { co_return; }

}  // namespace td::ai
