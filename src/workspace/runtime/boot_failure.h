#pragma once

// The code a failed guided boot of the workspace machine carries from where it is made, so that a
// caller branches on what happened and never on the words that say it.

#include <string>

namespace td::workspace {

enum class BootFailureCode {
  failed,                   // the machine, its image or its services could not be brought up
  code_server_unreachable,  // code-server was started but never answered on the host's port
};
struct BootFailure {
  BootFailureCode code = BootFailureCode::failed;
  std::string text;
};

}  // namespace td::workspace
