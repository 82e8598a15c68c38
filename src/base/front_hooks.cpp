#include "base/front_hooks.h"

namespace td::base::front {

namespace {

void set_env(ChildLaunch& command, const std::string& key, const std::string& value) {
  for (auto& [k, v] : command.env) {
    if (k == key) {
      v = value;
      return;
    }
  }
  command.env.emplace_back(key, value);
}

}  // namespace

Slot<FrontLinks>& front_links() {
  // One install point for the whole process: entry/ installs the real front links here.
  static Slot<FrontLinks> slot(unavailable, FrontLinks{
                                                .open = [](std::string_view) { return false; },
                                                .activation_token = [] { return std::optional<std::string>(); },
                                            });
  return slot;
}
TD_LIST_SLOT(base, front_links);

bool open_url_front(std::string_view url) {
  const auto links = front_links().get();
  return links->open && links->open(url);
}

void with_activation(ChildLaunch& command) {
  const auto links = front_links().get();
  if (!links->activation_token) return;
  auto token = links->activation_token();
  if (!token) return;
  set_env(command, "XDG_ACTIVATION_TOKEN", *token);
  set_env(command, "DESKTOP_STARTUP_ID", *token);
}

}  // namespace td::base::front
