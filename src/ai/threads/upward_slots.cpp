// The slots through which the libraries below new threads (the Codex boot repair) reach them.
// They are compiled into td_ai, which every library links; the real ones are installed from
// entry/services.cpp. Until then each answers as a build without new threads would.

#include <nlohmann/json.hpp>

#include "ai/threads/new_tab_keybinding.h"

namespace td::ai {

base::Slot<NewTabByKeybinding>& new_tab_by_keybinding() {
  static base::Slot<NewTabByKeybinding> slot(
      base::unavailable, NewTabByKeybinding{.open = [](std::string) -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"ok", false}, {"error", "new tab via keybinding not available in this build"}};
      }});
  return slot;
}
TD_LIST_SLOT(ai, new_tab_by_keybinding);

}  // namespace td::ai
