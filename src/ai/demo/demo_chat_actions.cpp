#include "ai/demo/demo_driver.h"

namespace td::ai::demo {

// The chat actions are not in this build yet: their names fall through to "unknown action".
boost::asio::awaitable<bool> run_chat_action(DemoRun&) { co_return false; }

}  // namespace td::ai::demo
