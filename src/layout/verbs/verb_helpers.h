#pragma once

// What the control API's layout verbs ("/workspace/tabs/move", "/workspace/resize", ...) decide
// for themselves before and after forwarding to the layout API: which single tab a verb means,
// the change of one split's ratio, and the command line inside the workspace that does the same.
// Pure functions.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::layout {

struct PickedTab {
  std::string panel_id;
  std::string tab_id;
  std::uint64_t tab_index = 0;
  std::string name;
};

// Why a layout verb did not change the layout, as a value: a code the callers tell apart, the
// text the answer carries and its further members. The route turns it into its answer.
enum class LayoutRefusalCode {
  no_such_tab,     // no tab of the listing is the one the request names
  ambiguous_tab,   // several tabs match the name
  no_split,        // the tree has no split of the id asked for
  api_unreachable, // the layout API did not answer the tab listing
};
struct LayoutRefusal {
  LayoutRefusalCode code;
  std::string error;
  nlohmann::json members = nlohmann::json::object();  // further members of the answer

  // {"error": error, "ok": false} and the further members.
  nlohmann::json answer() const;
};

// The one tab of the layout API's tab listing ({"tabs": [{"tabId", "name", "panelId",
// "tabIndex"}]}) that the request names: by "tabId" (else "id"), else by "name" (ASCII case
// aside), else by "panelId" with "tabIndex". Otherwise the refusal: "no such tab" with "tabs":
// ["<name> (<id>)", ...], or "<n> tabs match; pass tabId" with "matches".
std::expected<PickedTab, LayoutRefusal> workspace_tab_pick(const nlohmann::json& listing,
                                                           const nlohmann::json& request);

// Sets the ratio of the first split (depth first, "first" before "second") whose id is split_id;
// false when the tree has none.
bool workspace_set_ratio(nlohmann::json& node, std::string_view split_id, double ratio);

// "velk-cli tessaren workspace ..." for the verb (the path after "/workspace/").
std::string_view workspace_cli_equivalent(std::string_view verb);

}  // namespace td::layout
