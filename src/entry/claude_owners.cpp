#include "entry/claude_owners.h"

#include "ai/claude/claude_cli_signin_routes.h"
#include "ai/claude/claude_session_routes.h"
#include "base/clock.h"

namespace td::entry {

// Each object is made with new and never destroyed: threads of the task pool may still use it
// while the process's statics are destroyed at exit.
void install_claude_owners() {
  base::Clock& clock = base::system_clock();

  static auto& session_lists = *new ai::ClaudeSessionLists(ai::claude_session_boundaries(clock));
  ai::install_claude_session_routes(session_lists);

  static auto& cli_signin = *new ai::ClaudeCliSignin(ai::claude_cli_signin_boundaries(clock));
  ai::install_claude_cli_signin_routes(cli_signin);
}

}  // namespace td::entry
