#pragma once

// GET and POST /velk-port-hints: the forwarded-port registry over the control API. POST acts on
// one port (register, unregister, open, close; "open" when the body names no action) and tells
// the pages with the event "velk-port-hints-changed"; GET lists both maps.

namespace td::workspace {

void install_port_hint_routes();

}  // namespace td::workspace
