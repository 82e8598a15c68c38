#include "core/ai/job_state/sid_delivery.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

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

SidDeliveryVerdict gate_sid_delivery_verdict(const std::vector<std::string>& targets,
                                             const std::vector<std::string>& gained, bool typed, bool submitted) {
  if (typed && submitted && !gained.empty()) {
    const bool ours = std::ranges::any_of(gained, [&](const std::string& id) {
      return std::ranges::any_of(targets, [&](const std::string& target) { return base::iequals(id, target); });
    });
    if (ours) return SidDelivered{};
    return SidMisrouted{gained};
  }
  if (!typed) return SidNotTyped{};
  if (submitted) return SidUnconfirmed{};
  return SidPrefilled{};
}

SidVerdictEnd sid_verdict_end(const SidDeliveryVerdict& verdict, const std::string& sid) {
  return std::visit(
      Overload{
          [](const SidDelivered&) {
            return SidVerdictEnd{"delivered",
                                 {{"confirmed", true},
                                  {"_hints", {{"note", "Confirmed: the prompt is in this conversation's own transcript."}}}}};
          },
          [&](const SidMisrouted& m) {
            std::string joined;
            for (const std::string& id : m.gained) joined += (joined.empty() ? "" : ", ") + id;
            return SidVerdictEnd{
                "misrouted",
                {{"misrouted", true},
                 {"error", fmt::format("the prompt appeared in {} instead of {}", joined, sid)},
                 {"_hints",
                  {{"note", "Do not resend blindly: delivered_to names the conversation that received it. Tell that "
                            "thread to ignore it, then retry."}}}}};
          },
          [&](const SidUnconfirmed&) {
            return SidVerdictEnd{
                "submit_unconfirmed",
                {{"typed", true},
                 {"submitted", true},
                 {"error",
                  fmt::format("sent from {}'s own chat box, but its transcript did not show the prompt within 6 s", sid)},
                 {"_hints",
                  {{"note", "A busy thread can take the prompt late. Before resending, search that conversation's "
                            "transcript for the text; a blind resend can deliver it twice."}}}}};
          },
          [](const SidPrefilled&) {
            return SidVerdictEnd{
                "delivered",
                {{"submitted", false},
                 {"_hints",
                  {{"note",
                    "Left in this conversation's own chat box (submit:false), read back there before returning."}}}}};
          },
          [](const SidNotTyped&) {
            return SidVerdictEnd{
                "failed",
                {{"error", "the conversation's own chat box did not take the text: nothing was sent"},
                 {"_hints",
                  {{"note", "Nothing was sent anywhere else either. inject shows what the chat box held. If the "
                            "editor was busy, the text may sit unsent in another tab's chat box; check before "
                            "retrying."}}}}};
          },
      },
      verdict);
}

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

std::vector<std::string> delivered_to_sids(const json& gains) {
  std::vector<std::string> out;
  if (!gains.is_array()) return out;
  for (const json& record : gains) {
    if (!record.is_object() || !record.contains("jsonl") || !record["jsonl"].is_string()) continue;
    const std::string& path = record["jsonl"].get_ref<const std::string&>();
    const std::size_t cut = path.find_last_of("/\\");
    const std::string segment = cut == std::string::npos ? path : path.substr(cut + 1);
    if (segment.size() >= 6 && segment.ends_with(".jsonl")) out.push_back(segment.substr(0, segment.size() - 6));
  }
  return out;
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
