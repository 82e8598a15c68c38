/*
 * Turns a request body into one edit of the shared layout document and a JSON answer. A route
 * copies what it needs out of the body, then opens an inner block with a Locked, where it calls
 * the tree functions and gathers plain flags and ids; after that block it works from those copies
 * alone. The VS Code facts behind a warning are read in the same hold as the edit, because the
 * edit may move or remove what they describe. A refused edit returns before the log line and the
 * broadcast, so pages are not told of a change that did not happen.
 */
#include "layout/api/edit_routes.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/log.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/live_state.h"
#include "core/layout/tree/cover_hints.h"
#include "core/layout/tree/layout_tree.h"
#include "core/layout/tree/pane_ops.h"
#include "core/layout/tree/tab_lookup.h"
#include "core/layout/tree/tab_ops.h"

namespace td::layout {
namespace {

using nlohmann::json;

// Shared by the two answers whose undo is a move: a tab added over VS Code and a tab moved.
constexpr std::string_view kMoveRoute = "POST /workspace/tabs/move (desktop) or POST .../current/moves";

// Only a JSON number parsed as unsigned counts. 2 gives 2, while -1, 2.0 and "2" give no value,
// the same as a missing member, so a caller's default or "not given" branch covers them too.
std::optional<std::size_t> unsigned_member(const json& body, std::string_view name) {
  const json* value = member_of(body, name);
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::size_t>();
}

// A missing or non-numeric ratio means an even split, 0.5. No range is applied here: split_route
// clamps the result itself.
double ratio_member(const json& body) {
  const json* value = member_of(body, "ratio");
  return value && value->is_number() ? value->get<double>() : 0.5;
}

// The first member's text when the body has that member (whatever it holds), else the second's.
std::string text_of_either(const json& body, std::string_view name, std::string_view fallback) {
  return member_of(body, name) ? text_of(body, name) : text_of(body, fallback);
}

// Assigns "_hints" as a whole, so a second call on the same answer would replace the first
// warning. The "_hint" that add_tab_route may set is a separate member and can stand beside it.
void add_cover_warning(json& answer, std::string_view action, json undo) {
  answer["_hints"] = {{"vscode", vscode_cover_warning(action, std::move(undo))}};
}

// The closed pane's id is gone from the tree, so the undo cannot name it. It describes a split
// that puts a fresh VS Code pane before some remaining pane, and the caller fills in that pane's
// id.
json closed_vscode_undo() {
  return {{"route", "POST /workspace/split (desktop) or POST .../current/splits"},
          {"body",
           {{"panelId", "<any remaining pane>"},
            {"direction", "horizontal"},
            {"position", "before"},
            {"panelType", kVscodePanelType},
            {"displayName", "VS Code"}}}};
}

// True when a VS Code tab sits anywhere in the pane, active or not. An unknown pane, or one whose
// "tabs" is not an array, gives false, so callers can ask before they know that the pane exists.
bool holds_vscode(const json& doc, std::string_view pane_id) {
  const json* leaf = find_leaf_immut(doc, pane_id);
  const json* tabs = leaf ? member_of(*leaf, "tabs") : nullptr;
  return tabs && tabs->is_array() && std::any_of(tabs->begin(), tabs->end(), tab_is_vscode);
}

// A document without a root counts as 0 leaves, so the "at least two panes" tests below fail for
// it and nothing is closed.
std::size_t leaves_of(const json& doc) {
  const json* root = member_of(doc, "root");
  return root ? count_leaves(*root) : 0;
}

// The panel state of a tab or pane built from a request: displayName and displayIcon from the
// body; with `initial_first`, the initialState members come first and the body's replace them.
json built_panel_state(const json& body, bool initial_first) {
  // The order settles which source wins on a shared name. With displayName "A" in the body and
  // displayName "B" inside initialState, initial_first gives "A", as split_route asks, and without
  // it the result is "B", as add_tab_route asks.
  json state = json::object();
  auto add_initial = [&] {
    // An initialState that is not an object is skipped; its members are merged one by one, so a
    // member set earlier survives unless initialState has the same name.
    if (const json* initial = member_of(body, "initialState"); initial && initial->is_object()) {
      for (const auto& [name, value] : initial->items()) state[name] = value;
    }
  };
  if (initial_first) add_initial();
  if (auto name = text_member(body, "displayName")) state["displayName"] = std::move(*name);
  if (const json* icon = member_of(body, "displayIcon")) state["displayIcon"] = *icon;
  if (!initial_first) add_initial();
  return state;
}

// Member order matters: members are initialized from top to bottom, so the state must be bound
// before its lock is taken, and the lock taken before the document is handed out. The lock goes
// with the object. Pointers found through doc are good only inside that block and only until the
// next edit, which may move or erase what they point at.
struct Locked {
  WorkspaceState& state = workspace_state();
  std::unique_lock<std::shared_mutex> lock{state.lock};
  json& doc = state.layout;
};

}  // namespace

// Takes the tab from "tab" as given, or builds one with a new id from "panelType". "tab" wins when
// both are present.
ApiAnswer add_tab_route(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const json& body = *context.body;
  const std::string pane_id = text_of(body, "panelId");
  json tab;
  // A "tab" that is not an object would put a value that is no tab into the tree: it counts as absent.
  if (const json* given = member_of(body, "tab"); given && given->is_object()) {
    tab = *given;
  } else if (auto type = text_member(body, "panelType")) {
    tab = {{"id", new_layout_id()}, {"panelType", std::move(*type)}, {"panelState", built_panel_state(body, false)}};
  } else {
    return bad_request_answer("Missing 'tab' or 'panelType' in body");
  }
  // The stamp needs a panelState object that is already there; a given tab without one is added
  // unstamped. Members of the same names sent by the client are overwritten, so these two come
  // from the server whenever a session is known.
  if (auto state = tab.find("panelState"); context.session && state != tab.end() && state->is_object()) {
    (*state)["openedBySession"] = *context.session;
    (*state)["openedAt"] = now_epoch_ms(*context.clock);
  }
  // The id, name and url are read now because the tab is moved into the tree below. panel_state
  // points into the tab and must not be used after that move.
  const std::optional<std::string> tab_id = text_member(tab, "id");
  const std::string name = display_name(tab).value_or("");
  const json* panel_state = member_of(tab, "panelState");
  const std::string url = panel_state ? text_of(*panel_state, "url") : std::string();

  std::optional<std::string> covered_pane;
  std::optional<std::string> vscode_tab;
  {
    Locked live;
    // Returning from here releases the lock through the destructor of Locked, with nothing logged
    // or announced.
    if (!add_tab(live.doc, pane_id, std::move(tab))) return not_found_answer(fmt::format("Panel {} not found", pane_id));
    // Asked after the insertion, since the search is by the new tab's id. A given tab without a
    // text id cannot be looked up, so it gets no cover warning.
    if (tab_id) covered_pane = vscode_pane_holding_tab(live.doc, *tab_id);
    if (covered_pane) vscode_tab = leaf_vscode_tab(live.doc, *covered_pane);
  }
  base::log("[workspace] Added tab '{}' to panel {}", name, pane_id);
  broadcast_workspace_updated(context.save_delay);

  json answer = {{"tabId", tab_id.value_or("")}, {"name", name}, {"active", true}, {"alerting", false}};
  if (covered_pane) {
    // Two ways back are offered: move the new tab to another pane, or activate the VS Code tab
    // again. The second carries a null tabId when that tab's id was not found.
    add_cover_warning(answer, "tab now covers",
                      {{"route", kMoveRoute},
                       {"body", {{"tabId", tab_id.value_or("")}, {"sourcePanelId", *covered_pane},
                                 {"targetPanelId", "<another pane>"}}},
                       {"or", {{"route", "POST /workspace/tabs/activate"},
                               {"body", {{"tabId", vscode_tab ? json(*vscode_tab) : json(nullptr)}}}}}});
  }
  if (auto hint = proxy_url_hint(url)) {
    base::log("[workspace] webview opened via /proxy/<port>/ — hinting the direct mirrored-networking URL");
    answer["_hint"] = std::move(*hint);
  }
  return ok_answer(std::move(answer));
}

// Closes a whole pane ("mode" is "all" with a panelId) or a single tab. The tab is named by tabId,
// or else found by name or index.
ApiAnswer close_tab_route(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const json& body = *context.body;
  std::string pane_id = text_of(body, "panelId");
  std::string tab_id = text_of(body, "tabId");
  const std::string name = text_of_either(body, "name", "tabName");
  const std::optional<std::size_t> index = unsigned_member(body, "tabIndex");
  // Decided from the request's own panelId, before a lookup can fill in pane_id. "mode": "all"
  // without a panelId therefore falls back to closing one tab.
  const bool whole_pane = text_of(body, "mode") == "all" && !pane_id.empty();

  bool closed = false;
  bool removed = false;
  bool collapsed = false;
  bool vscode_affected = false;
  {
    Locked live;
    const json* root = member_of(live.doc, "root");
    // An explicit tabId wins, and name and index are then ignored. With {"panelId": "p1",
    // "tabIndex": 2} the lookup supplies the tab id, and pane_id is replaced by the pane where the
    // tab was found. If nothing is found, tab_id stays empty and the request ends in the 404
    // below.
    if (tab_id.empty() && (!name.empty() || index) && root) {
      // The separate has_value flag lets the lookup tell a given index 0 from no index at all.
      if (auto found = resolve_tab(*root, pane_id, name, index.has_value(), index.value_or(0))) {
        pane_id = found->pane_id;
        tab_id = found->tab_id;
      }
    }
    if (whole_pane) {
      // Must come before close_panel, which takes the pane and its tabs out of reach.
      vscode_affected = leaf_vscode_tab(live.doc, pane_id).has_value();
      // The count is tested first, so close_panel is not called for the last pane.
      closed = leaves_of(live.doc) >= 2 && close_panel(live.doc, pane_id);
    } else if (!tab_id.empty()) {
      // Compares an optional with a text: a pane without a VS Code tab gives false, and so does a
      // pane whose VS Code tab is another one than the tab being removed.
      vscode_affected = leaf_vscode_tab(live.doc, pane_id) == tab_id;
      removed = remove_tab(live.doc, pane_id, tab_id);
      if (removed) {
        // Looked up afresh after the removal, because pointers taken before it might no longer be
        // valid.
        const json* leaf = find_leaf_immut(live.doc, pane_id);
        const json* tabs = leaf ? member_of(*leaf, "tabs") : nullptr;
        // A pane emptied by the removal is closed as well, provided another pane remains. With two
        // panes of one tab each, removing a tab leaves one pane; the last tab of a sole pane
        // leaves that pane empty.
        if (tabs && tabs->is_array() && tabs->empty() && leaves_of(live.doc) >= 2) {
          collapsed = close_panel(live.doc, pane_id);
        }
      }
    }
  }
  if (whole_pane) {
    if (!closed) return not_found_answer("Panel not found (or it is the last pane)");
    base::log("[workspace] Closed panel {} (DELETE /tabs mode=all)", pane_id);
    broadcast_workspace_updated(context.save_delay);
    json answer = {{"ok", true}, {"closedPanel", pane_id}};
    if (vscode_affected) add_cover_warning(answer, "call closed", closed_vscode_undo());
    return ok_answer(std::move(answer));
  }
  if (!removed) return not_found_answer("Tab or panel not found");
  base::log("[workspace] Removed tab {} from panel {}{}", tab_id, pane_id, collapsed ? " (pane emptied, collapsed)" : "");
  broadcast_workspace_updated(context.save_delay);
  json answer = {{"ok", true}, {"collapsedPanel", collapsed}};
  if (vscode_affected) {
    // The undo adds a new VS Code tab to the same pane, or to a pane of the caller's choice when
    // this one collapsed and its id no longer leads anywhere.
    add_cover_warning(answer, "call removed",
                      {{"route", "POST /workspace/tabs (desktop) or POST .../current/tabs"},
                       {"body", {{"panelId", collapsed ? std::string("<any pane>") : pane_id},
                                 {"panelType", kVscodePanelType},
                                 {"displayName", "VS Code"}}}});
  }
  return ok_answer(std::move(answer));
}

// A missing or unusable tabIndex activates the first tab, index 0.
ApiAnswer activate_tab_route(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const std::string pane_id = text_of(*context.body, "panelId");
  const std::size_t index = unsigned_member(*context.body, "tabIndex").value_or(0);
  std::optional<std::size_t> vscode_index;
  bool activated = false;
  {
    Locked live;
    const json* leaf = find_leaf_immut(live.doc, pane_id);
    if (const json* tabs = leaf ? member_of(*leaf, "tabs") : nullptr; tabs && tabs->is_array()) {
      // Finds the pane's first VS Code tab under the same hold as the activation, so the position
      // offered in the undo belongs to the tree that was changed.
      const auto found = std::find_if(tabs->begin(), tabs->end(), tab_is_vscode);
      if (found != tabs->end()) vscode_index = static_cast<std::size_t>(found - tabs->begin());
    }
    activated = activate_tab(live.doc, pane_id, index);
  }
  if (!activated) return not_found_answer("Panel not found or invalid tab index");
  base::log("[workspace] Activated tab {} in panel {}", index, pane_id);
  broadcast_workspace_updated(context.save_delay);
  json answer = {{"ok", true}};
  // With VS Code at 0, activating 2 warns and offers tabIndex 0 as the way back; activating 0
  // itself gives no warning.
  if (vscode_index && *vscode_index != index) {
    add_cover_warning(answer, "tab now covers",
                      {{"route", "POST /workspace/tabs/activate (desktop) or PATCH .../current/tabs"},
                       {"body", {{"panelId", pane_id}, {"tabIndex", *vscode_index}}}});
  }
  return ok_answer(std::move(answer));
}

// Finds the target by name, or else by panelId with an optional tabId; name wins when both are
// given. The refusals inside the lock all come before the first write to the document.
ApiAnswer focus_route(const RouteContext& context) {
  // A missing body is treated as an empty object here, so it ends in "Must provide name or
  // panelId" and not in the invalid-body answer.
  const json body = context.body.value_or(json::object());
  const std::optional<std::string> name = text_member(body, "name");
  const std::optional<std::string> given_pane = text_member(body, "panelId");
  const std::optional<std::string> given_tab = text_member(body, "tabId");

  std::string pane_id;
  std::optional<std::size_t> index;
  std::string tab_id;
  std::string tab_name;
  {
    Locked live;
    if (name) {
      auto match = resolve_tab_name(live.doc, *name);
      // The lookup chooses its own status and body for a failed name, and both are passed on
      // unchanged.
      if (!match) return json_answer(match.error().status, std::move(match.error().body));
      pane_id = text_of(*match, "panelId");
      index = unsigned_member(*match, "tabIndex").value_or(0);
      tab_id = text_of(*match, "tabId");
      tab_name = text_of(*match, "name");
    } else if (given_pane) {
      const json* leaf = find_leaf_immut(live.doc, *given_pane);
      if (!leaf) return not_found_answer(fmt::format("Panel '{}' not found", *given_pane));
      pane_id = *given_pane;
      // Without a tabId the index stays empty: the pane gets the focus and its active tab is left
      // alone.
      if (given_tab) {
        const json* tabs = member_of(*leaf, "tabs");
        if (tabs && tabs->is_array()) {
          for (std::size_t i = 0; i < tabs->size(); ++i) {
            if (text_member((*tabs)[i], "id") == *given_tab) {
              index = i;
              tab_id = *given_tab;
              tab_name = display_name((*tabs)[i]).value_or("");
              break;
            }
          }
        }
        // In this branch only the loop sets index, so an empty one means that no tab had this id,
        // or that the pane has no tab array.
        if (!index) return not_found_answer(fmt::format("Tab '{}' not found in panel '{}'", *given_tab, *given_pane));
      }
    } else {
      return not_found_answer("Must provide name or panelId");
    }
    // Guards the write below: indexing by name throws on a JSON value that is neither an object
    // nor null.
    if (live.doc.is_object()) {
      if (auto root = live.doc.find("root"); index && root != live.doc.end()) {
        if (json* leaf = find_leaf(*root, pane_id)) (*leaf)["activeTabIndex"] = *index;
      }
      live.doc["focusedPanelId"] = pane_id;
    }
  }
  base::log("[workspace] active-tab: panel={} index={} tab={} ({})", pane_id, base::debug_form(index), tab_id,
            tab_name);
  broadcast_workspace_updated(context.save_delay);
  json answer = {{"ok", true}, {"panelId", pane_id}, {"focusedPanelId", pane_id}};
  // The tab members appear only when a tab was chosen. A plain pane focus answers with the two
  // pane ids.
  if (index) {
    answer["tabIndex"] = *index;
    answer["tabId"] = tab_id;
    answer["name"] = tab_name;
  }
  return ok_answer(std::move(answer));
}

// Two spellings are accepted for each pane, and the one ending in "Id" wins when present.
ApiAnswer move_tab_route(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const json& body = *context.body;
  const std::string source = text_of_either(body, "sourcePanelId", "sourcePanel");
  const std::string target = text_of_either(body, "targetPanelId", "targetPanel");
  const std::string tab_id = text_of(body, "tabId");
  bool moved_vscode = false;
  bool target_vscode = false;
  bool moved = false;
  {
    Locked live;
    // Both questions go before the move: afterwards the source no longer holds the tab, and the
    // target could report the moved tab as its own.
    moved_vscode = leaf_vscode_tab(live.doc, source) == tab_id;
    target_vscode = holds_vscode(live.doc, target);
    moved = move_tab(live.doc, source, target, tab_id);
  }
  if (!moved) return not_found_answer("Source/target panel or tab not found");
  base::log("[workspace] Moved tab {} from {} to {}", tab_id, source, target);
  broadcast_workspace_updated(context.save_delay);
  json answer = {{"ok", true}};
  if (moved_vscode || target_vscode) {
    // When both apply, the text speaks of the VS Code tab that was moved. The undo is the same
    // move with the panes exchanged: after p1 to p2 it names p2 as source and p1 as target.
    add_cover_warning(answer, moved_vscode ? "call moved" : "tab now covers",
                      {{"route", kMoveRoute},
                       {"body", {{"tabId", tab_id}, {"sourcePanelId", target}, {"targetPanelId", source}}}});
  }
  return ok_answer(std::move(answer));
}

// Places a new pane beside an existing one. The new pane is "newLeaf" as given, or a pane with one
// tab built from "panelType", or an empty pane.
ApiAnswer split_route(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const json& body = *context.body;
  const std::string pane_id = text_of(body, "panelId");
  const std::string direction = text_member(body, "direction").value_or("horizontal");
  const bool before = text_of(body, "position") == "before";
  // Keeps both sides visible in the split: 0.95 becomes 0.9, 0 becomes 0.1, and a missing ratio
  // stays 0.5.
  const double ratio = std::clamp(ratio_member(body), 0.1, 0.9);

  json new_pane;
  std::optional<std::string> seeded_tab;
  // A "newLeaf" that is not an object would put a value that is no pane into the tree: it counts as absent.
  if (const json* given = member_of(body, "newLeaf"); given && given->is_object()) {
    new_pane = *given;
  } else if (auto type = text_member(body, "panelType")) {
    // Kept apart from the tab so that the answer can name it. It stays empty for a given newLeaf,
    // whose tab ids the caller already has.
    seeded_tab = new_layout_id();
    json tab = {{"id", *seeded_tab}, {"panelType", std::move(*type)}, {"panelState", built_panel_state(body, true)}};
    new_pane = {{"type", "leaf"}, {"id", new_layout_id()}, {"activeTabIndex", 0}, {"tabs", json::array({tab})}};
  } else {
    new_pane = {{"type", "leaf"}, {"id", new_layout_id()}, {"activeTabIndex", 0}, {"tabs", json::array()}};
  }
  // A given newLeaf keeps its own id. Without a text id this is empty, and the focus stays where
  // it was.
  const std::string new_id = text_of(new_pane, "id");
  bool split = false;
  {
    Locked live;
    split = split_pane(live.doc, pane_id, direction, new_pane, ratio, before);
    // The focus moves in the same hold as the split, so no reader sees the new pane before it is
    // focused.
    if (split && !new_id.empty()) live.doc["focusedPanelId"] = new_id;
  }
  if (!split) return not_found_answer("Panel not found");
  base::log("[workspace] Split panel {} {} ({}, ratio {:.2f}, seeded tab: {})", pane_id, before ? "before" : "after",
            direction, ratio, seeded_tab.has_value());
  broadcast_workspace_updated(context.save_delay);
  json answer = {{"ok", true}, {"panelId", new_id}};
  if (seeded_tab) answer["tabId"] = *seeded_tab;
  return ok_answer(std::move(answer));
}

// split_id is a view into the request's subpath, so it must not be stored beyond this call. A body
// without a usable ratio sets the split back to 0.5.
ApiAnswer resize_route(const RouteContext& context, std::string_view split_id) {
  if (!context.body) return invalid_body_answer();
  const double ratio = ratio_member(*context.body);
  bool resized = false;
  {
    Locked live;
    resized = resize_split(live.doc, split_id, ratio);
  }
  if (!resized) return not_found_answer("Split not found");
  base::log("[workspace] Resized split {} to {}", split_id, ratio);
  broadcast_workspace_updated(context.save_delay);
  return ok_answer({{"ok", true}});
}

// swap_panes gives one result for both ids, so the refusal cannot say which pane was missing.
ApiAnswer swap_route(const RouteContext& context) {
  if (!context.body) return invalid_body_answer();
  const std::string a = text_of(*context.body, "panelA");
  const std::string b = text_of(*context.body, "panelB");
  bool swapped = false;
  {
    Locked live;
    swapped = swap_panes(live.doc, a, b);
  }
  if (!swapped) return not_found_answer("One or both panels not found");
  base::log("[workspace] Swapped panes {} and {}", a, b);
  broadcast_workspace_updated(context.save_delay);
  return ok_answer({{"ok", true}});
}

// Works from the path alone and ignores any body; pane_id is a view into the request's subpath. It
// does the same as DELETE /tabs with mode "all", except that the answer does not repeat the pane
// id.
ApiAnswer close_pane_route(const RouteContext& context, std::string_view pane_id) {
  bool closed = false;
  bool held_vscode = false;
  {
    Locked live;
    // The last pane is never closed here (close_panel would only empty it).
    if (leaves_of(live.doc) >= 2) {
      held_vscode = leaf_vscode_tab(live.doc, pane_id).has_value();
      closed = close_panel(live.doc, pane_id);
    }
  }
  // The last pane and an unknown id both end here, as closed is still false in either case.
  if (!closed) return not_found_answer("Panel not found");
  base::log("[workspace] Closed panel {}", pane_id);
  broadcast_workspace_updated(context.save_delay);
  json answer = {{"ok", true}};
  if (held_vscode) add_cover_warning(answer, "call closed", closed_vscode_undo());
  return ok_answer(std::move(answer));
}

}  // namespace td::layout
