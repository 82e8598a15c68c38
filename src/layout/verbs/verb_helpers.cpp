/*
 * Picks a tab out of a JSON listing, edits one split's ratio in a JSON layout tree and looks up
 * command lines. Picking collects the records that match and succeeds on exactly one; none or
 * several become a LayoutRefusal, which answer() turns into JSON. The functions share no changing
 * state, and only workspace_set_ratio alters its argument, in place.
 */
#include "layout/verbs/verb_helpers.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/layout/tree/layout_tree.h"

namespace td::layout {

using nlohmann::json;

namespace {

std::optional<std::uint64_t> index_of(const json& value) {
  const json* found = member_of(value, "tabIndex");
  // A negative, fractional or quoted index counts as no index at all.
  if (!found || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

json LayoutRefusal::answer() const {
  json out = members.is_object() ? members : json::object();
  // Written after the further members are copied, so a member named "error" or "ok" cannot replace
  // these two.
  out["error"] = error;
  out["ok"] = false;
  return out;
}

std::expected<PickedTab, LayoutRefusal> workspace_tab_pick(const json& listing, const json& request) {
  static const json kNone = json::array();
  const json* given = member_of(listing, "tabs");
  const json& records = given && given->is_array() ? *given : kNone;

  // A "tabId" that is present decides even when its text is empty; "id" is then not looked at.
  const std::string tab_id = member_of(request, "tabId") ? text_of(request, "tabId") : text_of(request, "id");
  const std::string name = text_of(request, "name");
  const std::string pane = text_of(request, "panelId");
  const std::optional<std::uint64_t> index = index_of(request);

  std::vector<const json*> matches;
  for (const json& record : records) {
    bool match = false;
    // Only the first non-empty key is used: a request with an unknown tabId and a valid name
    // matches nothing.
    if (!tab_id.empty()) {
      match = text_of(record, "tabId") == tab_id;
    } else if (!name.empty()) {
      match = base::iequals(text_of(record, "name"), name);
    } else if (!pane.empty()) {
      // The index is tested first because two empty optionals compare equal: without it, a request
      // lacking tabIndex would match a record lacking one.
      match = index && text_of(record, "panelId") == pane && index_of(record) == index;
    }
    if (match) matches.push_back(&record);
  }
  if (matches.empty()) {
    json tabs = json::array();
    for (const json& record : records) {
      tabs.push_back(fmt::format("{} ({})", text_of(record, "name"), text_of(record, "tabId")));
    }
    return std::unexpected(LayoutRefusal{LayoutRefusalCode::no_such_tab, "no such tab", json{{"tabs", std::move(tabs)}}});
  }
  if (matches.size() > 1) {
    json ids = json::array();
    for (const json* record : matches) ids.push_back(text_of(*record, "tabId"));
    return std::unexpected(LayoutRefusal{LayoutRefusalCode::ambiguous_tab,
                                         fmt::format("{} tabs match; pass tabId", matches.size()),
                                         json{{"matches", std::move(ids)}}});
  }
  const json& picked = *matches.front();
  return PickedTab{text_of(picked, "panelId"), text_of(picked, "tabId"), index_of(picked).value_or(0),
                   text_of(picked, "name")};
}

bool workspace_set_ratio(json& node, std::string_view split_id, double ratio) {
  if (!is_split(node)) return false;
  if (const json* id = member_of(node, "id"); id && id->is_string() && id->get_ref<const std::string&>() == split_id) {
    node["ratio"] = ratio;
    return true;
  }
  // The contains checks matter: operator[] on a non-const object would insert a null "first" or
  // "second" into the tree. The search stops at the first hit, so a duplicate id further on keeps
  // its ratio.
  if (node.contains("first") && workspace_set_ratio(node["first"], split_id, ratio)) return true;
  return node.contains("second") && workspace_set_ratio(node["second"], split_id, ratio);
}

std::string_view workspace_cli_equivalent(std::string_view verb) {
  struct Row {
    std::string_view verb, line;
  };
  static constexpr Row kRows[] = {
      {"get", "velk-cli tessaren workspace get"},
      {"tabs/activate", "velk-cli tessaren workspace active-tab --name <tab>"},
      {"tabs/remove", "velk-cli tessaren workspace remove-tab --name <tab>"},
      {"tabs/close", "velk-cli tessaren workspace remove-tab --name <tab>"},
      {"tabs/move", "velk-cli tessaren workspace move-tab --source-name <tab> --to-panel-id <pane>"},
      {"swap", "velk-cli tessaren workspace swap --panel-id-a <pane> --panel-id-b <pane>"},
      {"split", "velk-cli tessaren workspace split --panel-id <pane> --direction horizontal --panel-type <type> "
                "--display-name <name>"},
      {"resize", "velk-cli tessaren workspace resize --split-id <id> --ratio 0.6"},
      {"close-panel", "velk-cli tessaren workspace close-panel <pane>"},
  };
  for (const Row& row : kRows) {
    if (row.verb == verb) return row.line;
  }
  // An unlisted verb gets the help command. Matching is exact, and the views returned point at
  // literals, so they stay valid.
  return "velk-cli tessaren workspace --help";
}

}  // namespace td::layout
