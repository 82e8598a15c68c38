#pragma once

// The agents' lifecycle hooks in the workspace: the hook script each agent runs at its events (it
// posts the event to POST /ai-threads/hook-event) and the installer that writes the script and
// merges its calls into every present agent's hook configuration. Both are shell programs run as
// the work user; the desktop keeps ~/.velk/tessaren-control-url current, which the script reads.

#include <string>
#include <string_view>

namespace td::ai {

// The installer of the install target "hook" and its verify command. The installer's last output
// line is the number of lines in Claude's settings that name the hook script (6 after a whole
// merge); it exits as its final grep does.
struct HookInstallCommand {
  std::string installer;
  std::string verify;
};
HookInstallCommand hook_install_command();

}  // namespace td::ai
