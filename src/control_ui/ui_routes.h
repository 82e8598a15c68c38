#pragma once

// The control API's handlers that reach the application's pages, its windows and the workspace,
// above the control library: installed into its route table from entry/services.cpp.

#include "core/windows/wiki_links.h"
#include "webview/eval/frame_eval.h"

namespace td::net {
class CallerFetches;
}

namespace td::workspace {
class ExtensionPeers;
}

namespace td::control::ui {

class FileInjectRoute;

// What GET /webview-can-embed, GET /webview-proxy and GET /wiki-proxy answer with: the first two
// fetch under the turns and limits of `fetches`, which outlives it, and the last signs in to the
// wiki of `wiki_links` (the maker's own unless a test hands its stand-in's).
struct EmbedRoutes {
  net::CallerFetches& fetches;
  windows::WikiLinkSettings wiki_links = {};
};
// Those three routes, answered with `routes`, which outlives them.
void install_embed_routes(const EmbedRoutes& routes);
// What the browser picker's preference routes answer with: the main window's page, reached over
// `frames`.
struct RoutingPrefRoutes {
  const webview::FrameBus frames;
};
// GET, PUT and DELETE /browser-picker/prefs and DELETE /browser-picker/prefs/<domain>, answered
// with `routes`, which outlives them.
void install_routing_pref_routes(const RoutingPrefRoutes& routes);
// POST /files/inject, answered with `route`, which outlives the routes.
void install_file_inject_route(const FileInjectRoute& route);
// POST /click, /mouse-click, /ai-cursor/click, /ai-cursor/move, /ai-cursor/hide; GET and POST
// /devtools.
void install_input_routes();
// What the editor's routes answer with: a command goes to the extension `peers` trust, with their
// token; the activity bar is looked for in the editor's frames over `frames`.
struct EditorCommandRoutes {
  const workspace::ExtensionPeers& peers;
  const webview::FrameBus frames;
};
// POST /vscode/command, /vscode/hide-activity-items, /reload-vscode, answered with `routes`, which
// outlives them.
void install_editor_command_routes(const EditorCommandRoutes& routes);

}  // namespace td::control::ui
