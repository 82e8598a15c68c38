#pragma once

// Names given to Codex conversations before Codex kept its own titles live in the thread-name
// store under "codex:<id>". Once per start each is handed to Codex; an alias leaves the store only
// when Codex confirms the name, so an alias it could not take is tried again at the next start.

#include <boost/asio/awaitable.hpp>

#include "ai/sessions/workspace_scripts.h"

namespace td::ai {

// Moves every legacy alias, one at a time, through Codex's own title writer (codex_native_thread,
// run through `scripts`); logs each kept alias and the totals. Never fails.
boost::asio::awaitable<void> codex_legacy_aliases_migrate(SessionScriptRunner scripts);

}  // namespace td::ai
