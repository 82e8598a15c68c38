#pragma once

// The routes that change the live layout one step at a time: add, close, activate and move tabs,
// focus a pane, split, resize, swap and close panes. Each reads its body first, makes its change
// under one hold of the document's write lock, and only after releasing it logs, announces the
// change (revision, record to the pages, debounced save) and answers. A refusal changes nothing.
// An answer warns under "_hints" when the change covered, moved, closed or removed the VS Code
// tab, with the call that undoes it.

#include <string_view>

#include "layout/api/api_answers.h"

namespace td::layout {

ApiAnswer add_tab_route(const RouteContext& context);          // POST /tabs
ApiAnswer close_tab_route(const RouteContext& context);        // DELETE /tabs
ApiAnswer activate_tab_route(const RouteContext& context);     // PATCH /tabs
ApiAnswer focus_route(const RouteContext& context);            // POST /active-tab
ApiAnswer move_tab_route(const RouteContext& context);         // POST /moves
ApiAnswer split_route(const RouteContext& context);            // POST /splits
ApiAnswer resize_route(const RouteContext& context, std::string_view split_id);  // PATCH /splits/<id>
ApiAnswer swap_route(const RouteContext& context);             // POST /swaps
ApiAnswer close_pane_route(const RouteContext& context, std::string_view pane_id);          // DELETE /panels/<id>

}  // namespace td::layout
