#pragma once

// The routes of the Claude tool's own sign-in (start, code), the PKCE browser sign-in with its
// callback, and the one-shot callback proxy's start.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"

namespace td::ai {

// How POST /claude-auth opens its authorize page: the front opener, else the desktop's URL
// opener; a failure is ignored. A test puts a recorder here.
struct ClaudeAuthOpener {
  std::function<boost::asio::awaitable<void>(std::string url)> open;
};
base::Slot<ClaudeAuthOpener>& claude_auth_opener();

// Puts the handlers behind the catalogued routes.
void install_claude_cli_signin_routes();

}  // namespace td::ai
