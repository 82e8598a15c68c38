/*
 * Fills the route table with one group of rows for running script in pages, sending synthetic
 * input and commanding the editor. It only declares routes: each row pairs a method and path with
 * a feature pointer, and some add a summary and a longer descriptor with argument names. The
 * page-evaluation and editor-command paths also appear in eval_routes.cpp and
 * editor_command_routes.cpp, so a path renamed in one place leaves the lists disagreeing.
 */
#include "control/routes/route_rows.h"

// Evaluating script in pages and frames, synthetic input and the AI cursor.

namespace td::control::routes {

void register_eval_automation_routes(RouteTable& table) {
  using enum Method;
  // Rows stand in path order. A path with two methods takes two rows, as /devtools does for Get
  // and Post. The nullptr keeps the fields positional, so the braced descriptor after it lands in
  // its own slot; dropping it would shift the descriptor.
  add_rows(table, "Eval & Automation", {
      {Post, "/ai-cursor/click", &kInput, "Move the visible AI cursor to an element and click it."},
      {Post, "/ai-cursor/hide", &kInput},
      {Post, "/ai-cursor/move", &kInput},
      {Post, "/cdp-eval", &kEval},
      {Post, "/click", &kInput, "Click the element matching {selector}."},
      {Get, "/devtools", &kInput},
      {Post, "/devtools", &kInput, "Open the web inspector of a web view."},
      {Post, "/eval", &kEval,
       "Evaluate JavaScript in the application's page and answer its result.", nullptr,
       {52, "internal", "js string!",
        "Evaluate JavaScript in the application's page and answer its result."}},
      {Post, "/eval-in", &kEval,
       "Evaluate JavaScript in a named target and frame.", nullptr,
       {54, "internal", "target string; js string!; frame string|number; awaitPromise boolean",
        "Evaluate JavaScript in a target (shell, workbench, wiki, webview) and frame, optionally awaiting a promise."}},
      {Post, "/files/inject", &kEditorCommands, "Write files into the workspace's project folder."},
      {Post, "/iframe-eval", &kEval,
       "Evaluate JavaScript in a frame of the Claude chat.", nullptr,
       {53, "internal", "js string!; contextIndex number",
        "Evaluate JavaScript in a frame of the Claude chat, chosen by {contextIndex}."}},
      {Post, "/mouse-click", &kInput, "Click at {x, y}."},
      {Post, "/query", &kEval, "Query the elements matching {selector}."},
      {Post, "/reload-vscode", &kEditorCommands,
       "Hard-reload the editor.", nullptr,
       {55, "internal", "",
        "Hard-reload the editor page."}},
      {Get, "/targets", &kEval, "The page-evaluation targets and their frames."},
      {Post, "/vscode/command", &kEditorCommands, "Run an editor command."},
      {Post, "/vscode/hide-activity-items", &kEditorCommands},
  });
}

}  // namespace td::control::routes
