/*
 * Builds the part of an answer that reports a staged name and tags, and finds which tab resources
 * are new between two readings of the tab list. Both lookups share one filter and differ only in
 * how the earlier list is held.
 */
#include "ai/threads/new_thread.h"

#include <algorithm>

// The answer pieces the open paths share, as weak definitions: the handler's own file defines the
// same functions with the same rules and takes precedence wherever it is linked in.

namespace td::ai {

namespace {

constexpr std::string_view kPendingNote =
    "The new tab is being identified in the background; the name and tags are written to that tab's conversation "
    "only, and dropped if the tab cannot be identified within 2 minutes.";
constexpr std::string_view kBoundNote =
    "Bound to the tab this call opened: written to that tab's conversation once it has an id (after its first "
    "prompt), and never to any other tab. Read them back on its /ai-threads row.";

// Keeps the order of `after` and does not remove duplicates. Empty resources and "new" are
// skipped, since neither identifies one tab: with "a" known before, the list "a", "new", "", "b"
// gives just "b".
template <class Before>
std::vector<std::string> fresh_of(const std::vector<std::string>& after, const Before& contains) {
  std::vector<std::string> fresh;
  for (const std::string& resource : after) {
    if (!resource.empty() && resource != "new" && !contains(resource)) fresh.push_back(resource);
  }
  return fresh;
}

}  // namespace

[[gnu::weak]] nlohmann::json staged_answer(const std::optional<std::string>& key, const std::string& name,
                                           const std::vector<std::string>& tags, bool bound) {
  // Without a staged key the result is JSON null and not an object, even when a name or tags were
  // passed.
  if (!key) return nullptr;
  // An empty name is reported as null, while empty tags stay an empty array.
  return {{"name", name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name)},
          {"tags", tags},
          {"note", bound ? kBoundNote : kPendingNote}};
}

[[gnu::weak]] std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                                         const std::vector<std::string>& before) {
  return fresh_of(after, [&](const std::string& r) { return std::ranges::find(before, r) != before.end(); });
}

[[gnu::weak]] std::vector<std::string> new_tab_resources(const std::vector<std::string>& after,
                                                         const std::set<std::string>& before) {
  return fresh_of(after, [&](const std::string& r) { return before.contains(r); });
}

}  // namespace td::ai
