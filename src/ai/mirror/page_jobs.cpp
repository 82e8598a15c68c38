#include "ai/mirror/page_jobs.h"

namespace td::ai {

boost::asio::awaitable<void> request_persistent_storage() { co_return; }
boost::asio::awaitable<void> explorer_guard() { co_return; }
boost::asio::awaitable<void> codex_warm_up_request() { co_return; }

}  // namespace td::ai
