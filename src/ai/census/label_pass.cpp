#include "ai/census/label_pass.h"

namespace td::ai {

boost::asio::awaitable<nlohmann::json> ai_threads_label_pass(nlohmann::json groups, ConversationRecords) {
  for (auto& group : groups) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (auto& row : group["threads"])
      if (row.is_object()) row["tags"] = nlohmann::json::array();
  }
  co_return groups;
}

}  // namespace td::ai
