// The slot through which the libraries below the inject (the wiki's issue delivery) reach it. It
// is compiled into td_ai, which every library links; the engine installs the real one from
// entry/services.cpp. Until then it answers as a build without the engine would.

#include <nlohmann/json.hpp>

#include "ai/inject/inject_targeted.h"
#include "base/module_info.h"

namespace td::ai {

base::Slot<TargetedInjector>& targeted_injector() {
  static base::Slot<TargetedInjector> slot(
      base::unavailable,
      TargetedInjector{.inject = [](std::optional<std::string>, std::string, std::string, bool,
                                    bool) -> boost::asio::awaitable<nlohmann::json> {
        co_return nlohmann::json{{"error", base::kNotAvailable}, {"ok", false}};
      }});
  return slot;
}
TD_LIST_SLOT(ai, targeted_injector);

}  // namespace td::ai
