#include "core/ai/launch_layout.h"

#include "base/module_info.h"

namespace td::ai {

namespace {

boost::asio::awaitable<PageAnswer> not_available() {
  co_return std::unexpected(Refusal{RefusalCode::pages_unavailable, std::string(base::kNotAvailable)});
}

boost::asio::awaitable<void> no_seed(std::string) { co_return; }

}  // namespace

base::Slot<LaunchLayout>& launch_layout() {
  // One install point for the whole process: entry/ installs the real launch layout here.
  static base::Slot<LaunchLayout> slot(base::unavailable, LaunchLayout{
                                                              .list_claude_tabs = not_available,
                                                              .ensure_claude_open = not_available,
                                                              .close_empty_groups = not_available,
                                                              .close_untitled_tabs = not_available,
                                                              .first_run_seed = no_seed,
                                                          });
  return slot;
}
TD_LIST_SLOT(ai, launch_layout);

}  // namespace td::ai
