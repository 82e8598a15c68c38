#include "core/ai/sid_gates.h"

#include <fmt/format.h>

#include "core/ai/sid_lookup.h"
#include "core/ai/staged_labels.h"
#include "base/debug_form.h"
#include "base/json_read.h"
#include "base/text.h"
#include "base/unicode_case.h"

namespace td::ai {
namespace {

const nlohmann::json& dom_of(const nlohmann::json& row) {
  static const nlohmann::json none = nlohmann::json::object();
  const auto it = row.find("dom");
  return it != row.end() && it->is_object() ? *it : none;
}

// A non-empty `sid` equal to one of the ids, ASCII case ignored.
bool claims(const nlohmann::json& row, const std::vector<std::string>& ids) {
  const std::string sid = row_text(row, "sid");
  if (sid.empty()) return false;
  for (const std::string& id : ids) {
    if (base::iequals(sid, id)) return true;
  }
  return false;
}

std::uint64_t visible_composers(const nlohmann::json& dom) {
  const auto it = dom.find("visible_composers");
  if (it == dom.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::vector<std::string> labels_of(const std::vector<const nlohmann::json*>& rows) {
  std::vector<std::string> labels;
  for (const nlohmann::json* row : rows) labels.push_back(row_text(*row, "label"));
  return labels;
}

}  // namespace

std::string debug_text(const SidRefusal& refusal) {
  struct Render {
    std::string operator()(const SidNotOpen&) const { return "NotOpen"; }
    std::string operator()(const SidContested& c) const {
      return fmt::format("Contested({})", base::debug_form(c.claimants));
    }
    std::string operator()(const SidSharedWebview& s) const {
      return fmt::format("SharedWebview {{ wid: {}, others: {} }}", base::debug_form(s.wid),
                         base::debug_form(s.others));
    }
    std::string operator()(const SidGuessedWebview& g) const {
      return fmt::format("GuessedWebview {{ visible_composers: {} }}", g.visible_composers);
    }
    std::string operator()(const SidNoWebview&) const { return "NoWebview"; }
  };
  return std::visit(Render{}, refusal);
}

SidGate gate_sid_binding(const nlohmann::json& census, const std::vector<std::string>& ids) {
  const auto rows = census_thread_rows(census);
  std::vector<const nlohmann::json*> claimants;
  for (const nlohmann::json* row : rows) {
    if (!base::json_true(*row, "tui") && claims(*row, ids)) claimants.push_back(row);
  }
  if (claimants.empty()) return SidRefusal{SidNotOpen{}};
  if (claimants.size() > 1) return SidRefusal{SidContested{labels_of(claimants)}};

  const nlohmann::json& row = *claimants.front();
  if (auto contested = row_contested(row); !contested.empty()) return SidRefusal{SidContested{std::move(contested)}};

  const nlohmann::json& dom = dom_of(row);
  const std::string wid = row_text(dom, "webview_id");
  if (!wid.empty()) {
    // Typing into a web view another tab also draws could reach that tab's conversation.
    const std::string tid = row_text(row, "tid");
    std::vector<std::string> others;
    for (const nlohmann::json* other : rows) {
      if (row_text(dom_of(*other), "webview_id") != wid) continue;
      if (row_text(*other, "tid") == tid) continue;
      others.push_back(row_text(*other, "label"));
    }
    if (!others.empty()) return SidRefusal{SidSharedWebview{wid, std::move(others)}};
    const std::uint64_t visible = visible_composers(dom);
    if (row_text(dom, "via") == "visible-order" && visible >= 2) return SidRefusal{SidGuessedWebview{visible}};
  }

  SidBinding binding{
      row_text(row, "tid"),      row_text(row, "type"),  row_text(row, "sid"), row_text(row, "label"), wid,
      row_text(dom, "composer"), row_text(dom, "submit")};
  if (binding.type.empty()) binding.type = "claude";
  return binding;
}

std::string norm(std::string_view text) {
  static constexpr std::string_view kEllipsis = "\u2026";
  std::string_view t = base::trim_white_space(text);
  while (t.ends_with(kEllipsis)) t.remove_suffix(kEllipsis.size());
  while (t.ends_with("...")) t.remove_suffix(3);
  t = base::trim_white_space(t);
  return base::unicode_lower(t);
}

bool close_label_matches(std::string_view wanted, const nlohmann::json& row) {
  const std::string want = norm(wanted);
  if (want.empty()) return true;
  for (const char* member : {"label", "label_full", "ai_title", "custom_name"}) {
    const auto it = row.find(member);
    if (it == row.end() || !it->is_string()) continue;
    const std::string have = norm(it->get_ref<const std::string&>());
    if (have.empty()) continue;
    if (have.starts_with(want) || want.starts_with(have)) return true;
  }
  return false;
}

bool codex_exact_resource(std::string_view res) {
  return res.size() >= 15 && res.starts_with("openai-codex://") &&
         (res.find("?velk=") != std::string_view::npos || res.find("?velk%3D") != std::string_view::npos ||
          res.find("/local/") != std::string_view::npos);
}

CloseGate gate_close_target(const nlohmann::json& census, const std::vector<std::string>& ids,
                            const std::optional<std::string>& tid, const std::optional<std::string>& label,
                            const std::optional<std::string>& res) {
  const auto rows = census_thread_rows(census);
  const nlohmann::json* target = nullptr;
  std::string by;
  if (!ids.empty()) {
    std::vector<const nlohmann::json*> claimants;
    for (const nlohmann::json* row : rows) {
      if (claims(*row, ids)) claimants.push_back(row);
    }
    if (claimants.empty())
      return CloseRefusal{CloseNotFound{fmt::format("no open tab is conversation {}", ids.front())}};
    if (claimants.size() > 1) return CloseRefusal{CloseContested{labels_of(claimants)}};
    if (auto contested = row_contested(*claimants.front()); !contested.empty()) {
      return CloseRefusal{CloseContested{std::move(contested)}};
    }
    target = claimants.front();
    by = "sid";
  } else {
    const std::string wanted_tid(base::trim_white_space(tid.value_or("")));
    if (wanted_tid.empty()) return CloseRefusal{CloseMissing{}};
    for (const nlohmann::json* row : rows) {
      const auto it = row->find("tid");
      if (it != row->end() && it->is_string() && it->get_ref<const std::string&>() == wanted_tid) {
        target = row;
        break;
      }
    }
    if (!target) return CloseRefusal{CloseNotFound{fmt::format("no tab at {} now", wanted_tid)}};
    // A tid is a position: the label the requester saw there tells whether the tab moved since.
    const std::string wanted_label(base::trim_white_space(label.value_or("")));
    if (!wanted_label.empty() && !close_label_matches(wanted_label, *target)) {
      return CloseRefusal{CloseMismatch{wanted_tid, wanted_label, row_text(*target, "label"), "label"}};
    }
    by = "tid";
  }

  const nlohmann::json& row = *target;
  const std::string row_res = row_text(row, "res");
  const std::string wanted_res(base::trim_white_space(res.value_or("")));
  if (!wanted_res.empty() && !staged_res_matches(wanted_res, row_res)) {
    return CloseRefusal{CloseMismatch{row_text(row, "tid"), wanted_res, row_res, "res"}};
  }

  std::size_t fresh_tabs = 0;
  for (const nlohmann::json* other : rows) {
    if (row_text(*other, "res") == "new" && !codex_exact_resource(row_text(*other, "ext_res"))) ++fresh_tabs;
  }
  const std::string ext_res = row_text(row, "ext_res");
  const std::string close_res =
      codex_exact_resource(ext_res) && (row_res.empty() || row_res == "new") ? ext_res : row_res;
  // "new" names a fresh agent tab only while it is the one fresh tab open.
  if (close_res.empty() || (close_res == "new" && fresh_tabs != 1)) {
    return CloseRefusal{CloseNoIdentity{row_text(row, "tid"), row_text(row, "label")}};
  }
  return CloseTarget{
      row_text(row, "tid"), row_text(row, "sid"), row_text(row, "label"), close_res, row_text(row, "type"), by,
      base::json_true(row, "tui")};
}

}  // namespace td::ai
