#include "ai/census/tab_focus.h"

namespace td::ai {

boost::asio::awaitable<nlohmann::json> ai_threads_focus(std::optional<std::string>, std::string,
                                                        webview::GateContext) {
  co_return nlohmann::json{{"ok", false}, {"error", "no tab matching (or workbench not rendered)"}};
}

}  // namespace td::ai
