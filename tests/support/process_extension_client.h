#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"
#include "core/workspace/exec/extension_ports.h"
#include "core/workspace/exec/extension_settings.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::ai {

// The client of the extension the process's settings name (extension_settings(), which a fixture
// points at its stand-in or the environment's TD_TEST_EXTENSION_PORTS at the editor rig), asked
// anew on every call. The program has no such client: each of its owners is handed the program's.
inline ExtensionClient process_extension_client() {
  return {.port = [] { return workspace::velk_vscode_port(); },
          .peers = [] { return workspace::extension_settings().get()->peers; },
          .command = [](std::string_view command, const std::optional<nlohmann::json>& args, bool nowait) {
            return workspace::vscode_command_opts(command, args, nowait);
          }};
}

}  // namespace td::ai
