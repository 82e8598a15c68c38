// Interim copies of the new-thread handler's two shared helpers, so this library links while the
// handler's own file is not here. They are weak: the handler's definitions take their place, and
// this file goes once those are in.

#include <algorithm>

#include "ai/threads/new_thread.h"

namespace td::ai {

[[gnu::weak]] nlohmann::json staged_answer(const std::optional<std::string>& key, const std::string& name,
                                           const std::vector<std::string>& tags, bool bound) {
  if (!key) return nullptr;
  return {{"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)},
          {"tags", tags},
          {"note", bound ? "Bound to the tab this call opened: written to that tab's conversation once it has an id "
                           "(after its first prompt), and never to any other tab. Read them back on its /ai-threads row."
                         : "The new tab is being identified in the background; the name and tags are written to that "
                           "tab's conversation only, and dropped if the tab cannot be identified within 2 minutes."}};
}

[[gnu::weak]] std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                                         const std::vector<std::string>& before) {
  std::vector<std::string> fresh;
  for (const auto& resource : after) {
    if (resource.empty() || resource == "new") continue;
    if (std::find(before.begin(), before.end(), resource) == before.end()) fresh.push_back(resource);
  }
  return fresh;
}

[[gnu::weak]] std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                                         const std::set<std::string>& before) {
  return new_tab_resources(after, std::vector<std::string>(before.begin(), before.end()));
}

}  // namespace td::ai
