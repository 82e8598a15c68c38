#pragma once

// Asks this process's own control API whether the Claude agent in the workspace is signed in,
// and the two small notes beside it: the editor-loaded note for the network-mode ledger and the
// manual sign-in switch, which does nothing here.

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace td::setup {

// What the caller gives the probe: its request's time limit.
struct ControlClient {
  std::chrono::milliseconds timeout{8000};
};

// GET "<base>/claude/auth-status": its boolean logged_in (whatever the HTTP status), else none
// (no answer, not JSON, no boolean). Blocking.
std::optional<bool> claude_auth_state(const ControlClient& client, std::string_view control_base);

// When the runtime reads the live networking mode as "mirrored", records that the editor loaded
// on it.
boost::asio::awaitable<void> note_editor_loaded_if_mirrored();

// Nothing to switch on this platform.
inline void set_claude_manual_auth() {}

}  // namespace td::setup
