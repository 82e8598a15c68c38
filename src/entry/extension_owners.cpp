#include "entry/extension_owners.h"

#include <memory>

#include "base/clock.h"
#include "core/workspace/exec/editor_wake.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/vscode_commands.h"
#include "entry/webview_owners.h"
#include "entry/workspace_owners.h"
#include "webview/eval/context_eval.h"

namespace td::entry {

const workspace::ExtensionSettings& program_extension_settings() {
  // Never freed: tasks of the pool may still read it while the process's statics go away at exit.
  static const workspace::ExtensionSettings* const settings = [] {
    auto* made = new workspace::ExtensionSettings(workspace::extension_settings_from_environment());
    // With several extension hosts answering, the editor's page says which one serves it, so that
    // the others can be asked to stand down; it is asked over the program's frame bus.
    made->workbench_host_query = [frames = program_frame_bus()](std::chrono::milliseconds limit) {
      return webview::workbench_host_text(frames, limit);
    };
    made->clock = &base::system_clock();
    // The client sends to the program's one peers.
    made->peers = shared_extension_peers();
    return made;
  }();
  return *settings;
}

ai::ExtensionClient program_extension_client() {
  const workspace::ExtensionSettings& settings = program_extension_settings();
  return {.port = [&settings] { return workspace::velk_vscode_port_with(settings); },
          .peers = [&settings] { return settings.peers; },
          .command = [&settings](std::string_view command, const std::optional<nlohmann::json>& args, bool nowait) {
            return workspace::vscode_command_opts_with(settings, command, args, nowait);
          }};
}

workspace::EditorRoute program_editor_route() { return workspace::editor_route_with(program_extension_settings()); }

std::function<workspace::ExecResult(const std::string& command)> program_work_user_exec() {
  // The session scripts' runner already runs a work-user command this way.
  return program_session_scripts().exec;
}

std::function<boost::asio::awaitable<workspace::ExecResult>(std::string command)> program_work_user_exec_async() {
  const workspace::ExtensionSettings& settings = program_extension_settings();
  return [&settings](std::string command) {
    return workspace::wsl_exec_velk_async_with(settings, std::move(command));
  };
}

ai::SessionScriptRunner program_session_scripts() { return ai::session_scripts_with(program_extension_settings()); }

void program_wake_editor(std::uint64_t hold_secs) {
  workspace::wake_editor_for_work_with(program_extension_settings(), hold_secs);
}

void install_extension_owners() {
  // Shared without being owned: the settings are never freed.
  workspace::extension_settings().install(
      std::shared_ptr<const workspace::ExtensionSettings>(std::shared_ptr<const workspace::ExtensionSettings>(),
                                                          &program_extension_settings()));
}

}  // namespace td::entry
