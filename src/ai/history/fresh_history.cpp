// The slots through which the libraries below past conversations (the new threads, the Codex
// boot repair) reach them. They are compiled into td_ai, which every library links; the real
// ones are installed from entry/services.cpp. Until then each answers as a build without them would.

#include <nlohmann/json.hpp>

#include "ai/history/history_listing.h"
#include "ai/history/resume.h"
#include "base/module_info.h"

namespace td::ai {

base::Slot<ResumeConversation>& resume_conversation() {
  static base::Slot<ResumeConversation> slot(
      base::unavailable, ResumeConversation([](std::string, std::string) -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"ok", false}, {"error", base::kNotAvailable}};
      }));
  return slot;
}
TD_LIST_SLOT(ai, resume_conversation);

base::Slot<FreshHistoryReport>& fresh_history_report() {
  static base::Slot<FreshHistoryReport> slot(
      base::unavailable, FreshHistoryReport{.read = []() -> boost::asio::awaitable<std::optional<nlohmann::json>> {
        co_return std::nullopt;
      }});
  return slot;
}
TD_LIST_SLOT(ai, fresh_history_report);

}  // namespace td::ai
