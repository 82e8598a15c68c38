#pragma once

// The program's one set of editor-extension settings and what is bound to it: the owners on a
// prompt's path are handed these, and the slots hold the same for the callers no owner hands them
// yet.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_settings.h"

namespace td::entry {

// Made once on the first call and never freed: the environment's production settings, the editor
// page's own host query, the program's clock and its one peers.
const workspace::ExtensionSettings& program_extension_settings();

// The extension client whose port and peers are those of program_extension_settings().
ai::ExtensionClient program_extension_client();

// The editor's exec route to the extension program_extension_settings() says.
workspace::EditorRoute program_editor_route();

// A work-user command in the workspace as wsl_exec_velk runs it, with the extension reached as
// program_extension_settings() say.
std::function<workspace::ExecResult(const std::string& command)> program_work_user_exec();

// The same from a coroutine, as wsl_exec_velk_async runs it.
std::function<boost::asio::awaitable<workspace::ExecResult>(std::string command)> program_work_user_exec_async();

// The session scripts' runner whose execs reach the workspace as program_extension_settings() says.
ai::SessionScriptRunner program_session_scripts();

// Waking the editor for work with program_extension_settings(), as the delivery's routes wake it.
void program_wake_editor(std::uint64_t hold_secs);

// Puts program_extension_settings() in the extension_settings() slot. Called from
// install_services().
void install_extension_owners();

}  // namespace td::entry
