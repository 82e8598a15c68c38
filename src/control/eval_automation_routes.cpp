/*
 * Adds the routes that evaluate script, imitate input and command the editor to the route table.
 * The rows hold data only: a key, the feature that owns the route and, for many, descriptive
 * texts. None of them names a handler function.
 */
#include "control/route_rows.h"

// Evaluating script in pages and frames, synthetic input and the AI cursor.

namespace td::control::routes {

// Three features share this one group: kEval belongs to the webview module, kInput and
// kEditorCommands to control. The feature in a row therefore decides which module's absence the
// route reports.
void register_eval_automation_routes(RouteTable& table) {
  using enum Method;
  // Fields are filled by position, so a row that sets a late one must spell out those before it:
  // the kPostClick row writes nullptr, {} and false only to reach {16, " {selector}"}.
  add_rows(table, "Eval & Automation", {
      {keys::kPostAiCursorClick, &kInput, "Move the visible AI cursor to an element and click it."},
      {keys::kPostAiCursorHide, &kInput},
      {keys::kPostAiCursorMove, &kInput},
      {keys::kPostCdpEval, &kEval},
      {keys::kPostClick, &kInput, "Click the element matching {selector}.", nullptr, {}, false, {16, " {selector}"}},
      {keys::kGetDevtools, &kInput},
      {keys::kPostDevtools, &kInput, "Open the web inspector of a web view."},
      {keys::kPostEval, &kEval,
       "Evaluate JavaScript in the application's page and answer its result.", nullptr,
       {52, "internal", "js string!",
        "Evaluate JavaScript in the application's page and answer its result."}, false, {15, " {js}"}},
      {keys::kPostEvalIn, &kEval,
       "Evaluate JavaScript in a named target and frame.", nullptr,
       {54, "internal", "target string; js string!; frame string|number; awaitPromise boolean",
        "Evaluate JavaScript in a target (shell, workbench, wiki, webview) and frame, optionally awaiting a promise."}},
      {keys::kPostFilesInject, &kEditorCommands, "Write files into the workspace's project folder."},
      {keys::kPostIframeEval, &kEval,
       "Evaluate JavaScript in a frame of the Claude chat.", nullptr,
       {53, "internal", "js string!; contextIndex number",
        "Evaluate JavaScript in a frame of the Claude chat, chosen by {contextIndex}."}},
      {keys::kPostMouseClick, &kInput, "Click at {x, y}.", nullptr, {}, false, {17, " {x, y}"}},
      {keys::kPostQuery, &kEval, "Query the elements matching {selector}.", nullptr, {}, false, {18, " {selector}"}},
      {keys::kPostReloadVscode, &kEditorCommands,
       "Hard-reload the editor.", nullptr,
       {55, "internal", "",
        "Hard-reload the editor page."}},
      {keys::kGetTargets, &kEval, "The page-evaluation targets and their frames."},
      {keys::kPostVscodeCommand, &kEditorCommands, "Run an editor command."},
      {keys::kPostVscodeHideActivityItems, &kEditorCommands},
  });
}

}  // namespace td::control::routes
