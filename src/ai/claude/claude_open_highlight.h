#pragma once

// Pointing the user at the editor's "Claude Code: Open" button: a glow and a callout bubble put
// into the workbench page, removed after a given time or earlier on request.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::ai {

std::string_view open_highlight_script();
std::string_view open_highlight_clear_script();

inline constexpr std::uint64_t kDefaultHighlightSecs = 8;

// {"ok":true,"found":true,"cleanup_after_secs","contextIndex"} and a task that clears the
// highlight after `duration_secs` unless a later highlight or a clear came first;
// {"ok":false,"found":false,"error"} when no frame has the button. The clean-up waits on `clock`.
boost::asio::awaitable<nlohmann::json> claude_highlight_open_button(base::Clock& clock, std::uint64_t duration_secs);
// Whether some frame removed a highlight. The pending clean-up ends with it.
boost::asio::awaitable<bool> claude_clear_open_highlight();

// Puts the handlers behind the catalogued highlight routes; their clean-ups wait on `clock`.
void install_claude_highlight_routes(base::Clock& clock);

}  // namespace td::ai
