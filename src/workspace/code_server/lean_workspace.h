#pragma once

#include <functional>


namespace td::workspace {

// Adds the lean defaults (AI features of the editor off, tips off, the agents' and tools' folders
// out of the file watcher) to code-server's user settings where the user has not set them, through
// the editor's exec route and, when that gives no answer, through the root helper. Logs its
// outcome under "[lean]"; never fails.
void ensure_lean_workspace();

// The defaults above as set-up's launch preparation is handed them: the program's own unless a
// test hands a stand-in.
struct LeanWorkspace {
  std::function<void()> ensure = ensure_lean_workspace;
};

}  // namespace td::workspace
