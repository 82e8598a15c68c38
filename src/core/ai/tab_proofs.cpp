#include "core/ai/tab_proofs.h"

#include <algorithm>

namespace td::ai {

using nlohmann::json;

bool tab_list_proves_open(const std::optional<std::vector<std::string>>& before, const std::vector<std::string>& after,
                          const std::optional<std::string>& nonce) {
  if (nonce && std::ranges::any_of(after, [&](const std::string& name) { return name.contains(*nonce); })) return true;
  if (!before) return false;
  if (after.size() > before->size()) return true;
  const auto is_new = [](const std::string& name) { return name == "new"; };
  // A "new" tab that was already there proves nothing: it may be the same one.
  if (std::ranges::any_of(*before, is_new)) return false;
  return std::ranges::any_of(after, is_new);
}

std::optional<std::size_t> count_kind_tabs(const json& answer, std::string_view kind) {
  const json* tabs = nullptr;
  if (answer.is_object()) {
    const auto member = answer.find("tabs");
    if (member != answer.end() && member->is_array()) tabs = &*member;
  }
  if (!tabs && answer.is_array()) tabs = &answer;
  if (!tabs) return std::nullopt;
  std::size_t count = 0;
  for (const json& tab : *tabs) {
    if (!tab.is_object()) continue;
    const auto member = tab.find("kind");
    if (member != tab.end() && member->is_string() && member->get_ref<const std::string&>() == kind) ++count;
  }
  return count;
}

}  // namespace td::ai
