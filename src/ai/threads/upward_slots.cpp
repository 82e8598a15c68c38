// The slots of new threads' header: the resume of past conversations above them, and the new tab
// as the Codex boot repair reaches it. The real ones are installed from entry/services.cpp; until
// then each answers as a build without them would.

#include "ai/threads/new_tab_keybinding.h"

#include "base/module_info.h"

namespace td::ai {

base::Slot<ResumeConversation>& resume_conversation() {
  static base::Slot<ResumeConversation> slot(
      base::unavailable,
      ResumeConversation([](std::string, std::string) -> boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> {
        co_return std::unexpected(Refusal{RefusalCode::resume_unavailable, std::string(base::kNotAvailable)});
      }));
  return slot;
}
TD_LIST_SLOT(ai, resume_conversation);

base::Slot<NewTabByKeybinding>& new_tab_by_keybinding() {
  static base::Slot<NewTabByKeybinding> slot(
      base::unavailable,
      NewTabByKeybinding{.open = [](std::string) -> boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> {
        co_return std::unexpected(
            Refusal{RefusalCode::chord_unavailable, "new tab via keybinding not available in this build"});
      }});
  return slot;
}
TD_LIST_SLOT(ai, new_tab_by_keybinding);

}  // namespace td::ai
