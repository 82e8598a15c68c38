#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/port_config.h"
#include "webview/eval/cdp_gate.h"

// One key chord pressed in the editor workbench as trusted input over the page-debugging
// protocol, so that the editor's keybindings fire as for a typed key. True when both key events
// were handed to the endpoint; false (nothing pressed) without one, as on Linux.

namespace td::ai {

// Modifiers as the protocol counts them: 1 Alt, 2 Control, 4 Meta, 8 Shift. The pause after the
// focus is on `clock`; the endpoint is the one on `ports` (those of the caller's frame bus).
boost::asio::awaitable<bool> ai_threads_workbench_key(base::Clock& clock, base::PortConfig ports, webview::GateContext gate,
                                                      std::int64_t windows_key, std::string key, std::string code,
                                                      std::int64_t modifiers);
boost::asio::awaitable<bool> ai_threads_workbench_key_unlocked(base::Clock& clock, base::PortConfig ports,
                                                               std::int64_t windows_key, std::string key,
                                                               std::string code, std::int64_t modifiers);

// The script that focuses the editor frame in the shell page ("focused" or "no-iframe").
std::string_view editor_frame_focus_script();

}  // namespace td::ai
