#include "core/ai/job_state/sid_delivery.h"

#include <fmt/format.h>

namespace td::ai {
namespace {

using nlohmann::json;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

json hints(std::string_view note) {
  return {{"note", note}, {"related", {"/ai-threads", "/ai-threads/run-prompt/status"}}};
}

}  // namespace

Refusal sid_refusal(const std::string& sid, const SidRefusal& refusal) {
  const auto [error, note] = std::visit(
      Overload{
          [&](const SidNotOpen&) {
            return std::pair{fmt::format("no open editor tab carries sid {} any more: nothing was delivered", sid),
                             std::string("GET /ai-threads lists the sid of every open tab; POST /ai-threads/inject "
                                         "{sid, type, mode:'back'} resumes a closed conversation headlessly.")};
          },
          [&](const SidContested& c) {
            return std::pair{fmt::format("{} open tabs claim sid {} and none of them is provably that conversation: "
                                         "nothing was delivered",
                                         c.claimants.size(), sid),
                             std::string("Close the extra tabs (often leftovers from a test run), or address one "
                                         "directly with tid from GET /ai-threads.")};
          },
          [&](const SidSharedWebview& s) {
            return std::pair{fmt::format("the tab for sid {} shares its chat box with {} other tab(s) in the census, "
                                         "so typing there could reach another conversation: nothing was delivered",
                                         sid, s.others.size()),
                             std::string("Retry in a few seconds (the census settles after tabs move), or click the "
                                         "tab once so its chat box is in front.")};
          },
          [&](const SidGuessedWebview& g) {
            return std::pair{fmt::format("the tab for sid {} could only be matched to a chat box by position ({} chat "
                                         "boxes are visible): nothing was delivered",
                                         sid, g.visible_composers),
                             std::string("Retry once the tab is in front of its group, or close the split so one chat "
                                         "box is visible.")};
          },
          [&](const SidNoWebview&) {
            return std::pair{fmt::format("the tab for sid {} did not show its own chat box after it was focused: "
                                         "nothing was delivered",
                                         sid),
                             std::string("The tab may still be loading; retry in a few seconds.")};
          },
      },
      refusal);
  return Refusal{RefusalCode::sid_not_bound, error, hints(note), {{"sid", sid}, {"refused", debug_text(refusal)}}};
}

bool GuardedSet::insert(const std::string& value) {
  std::lock_guard lock(mutex_);
  return values_.insert(value).second;
}
bool GuardedSet::erase(const std::string& value) {
  std::lock_guard lock(mutex_);
  return values_.erase(value) > 0;
}
bool GuardedSet::contains(const std::string& value) {
  std::lock_guard lock(mutex_);
  return values_.contains(value);
}
void GuardedSet::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

}  // namespace td::ai
