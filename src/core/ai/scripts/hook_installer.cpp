#include "core/ai/scripts/hook_installer.h"

#include "core/ai/scripts.h"

namespace td::ai {

namespace {

void replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
  // Both texts are built in: the tests prove every placeholder is there.
  if (const auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

HookInstallCommand hook_install_command() {
  static const std::string installer = [] {
    std::string text(hook_installer_template_source());
    std::string script(hook_script_source());
    while (script.ends_with('\n')) script.pop_back();
    replace_once(text, "__HOOK_SCRIPT__", script);
    replace_once(text, "# __RC_GATE__",
                 "# On Linux Remote Control waits for the Claude sign-in: only a signed-in Claude gets it.");
    replace_once(text, "__RC_COND__", "os.path.exists(os.path.join(claude_dir, \".credentials.json\"))");
    return text;
  }();
  return {installer, "grep -c td-ai-threads-hook ~/.claude/settings.json"};
}

}  // namespace td::ai
