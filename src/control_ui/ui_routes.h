#pragma once

// The control API's handlers that reach the application's pages, its windows and the workspace,
// above the control library: installed into its route table from entry/services.cpp.

#include "core/windows/wiki_links.h"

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
// GET, PUT and DELETE /browser-picker/prefs and DELETE /browser-picker/prefs/<domain>.
void install_routing_pref_routes();
// POST /files/inject, answered with `route`, which outlives the routes.
void install_file_inject_route(const FileInjectRoute& route);
// POST /click, /mouse-click, /ai-cursor/click, /ai-cursor/move, /ai-cursor/hide; GET and POST
// /devtools.
void install_input_routes();
// POST /vscode/command, /vscode/hide-activity-items, /reload-vscode. A command goes to the
// extension the peers trust, with their token; they outlive the routes.
void install_editor_command_routes(const workspace::ExtensionPeers& peers);

}  // namespace td::control::ui
