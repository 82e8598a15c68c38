/*
 * Adds the editor state machine's four routes to the table as rows that give a key, the feature
 * kEditorState and the texts describing the route, with no handler function among them.
 */
#include "control/route_rows.h"

// The editor state machine and its side bars.

namespace td::control::routes {

// Fills the table it is handed and keeps no state of its own.
void register_editor_state_routes(RouteTable& table) {
  using enum Method;
  // All four rows share kEditorState, so they answer alike while that feature's module is out of
  // the build; a row needing another answer needs another feature.
  add_rows(table, "Editor State Machine (ESM)", {
      {keys::kPostEditorAuditPrompt, &kEditorState,
       "Check whether the editor's composer holds a prompt starting with {prefix}.", nullptr,
       {13, "public", "prefix string!",
        "Check whether the editor's chat composer holds a prompt that starts with {prefix}."}},
      {keys::kPostEditorBars, &kEditorState,
       "Set the editor's primary and secondary side bars.", nullptr,
       {15, "public", "primary string; secondary string",
        "Set what the editor's primary and secondary side bars show."}},
      {keys::kPostEditorNormalize, &kEditorState,
       "Bring the editor into its normal layout, optionally activating a Claude tab.", nullptr,
       {14, "public", "activate_ordinal number",
        "Bring the editor into its normal layout; with {activate_ordinal} also activate that Claude tab."}},
      {keys::kGetEditorState, &kEditorState,
       "The editor state machine's current state.", nullptr,
       {12, "public", "",
        "The editor state machine's current state and what it is waiting for."}},
  });
}

}  // namespace td::control::routes
