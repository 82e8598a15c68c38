#pragma once

// The editor state machine's routes (GET /editor/state, POST /editor/bars, POST /editor/normalize) and the settings
// reflection routes that carry setting changes made elsewhere to the open settings window
// (POST /settings/rebroadcast, GET /settings/external-changes).

namespace td::ai {

class EditorState;

// Puts the handlers behind the catalogued routes; the editor state's serve through `state`, which
// outlives every request.
void install_editor_state_routes(EditorState& state);

}  // namespace td::ai
