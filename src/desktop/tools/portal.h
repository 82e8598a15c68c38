#pragma once

// A screenshot of the whole desktop through the desktop portal's Screenshot interface on the
// session bus: the capture of a Wayland session. Blocking (up to about 200 s): a blocking-pool
// thread, never the main thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace td::desktop::parts {

// The handle token of one request: "tessaren_annotate_<pid>_<seq>".
std::string portal_handle_token(std::uint32_t pid, std::uint32_t seq);
// Where the portal answers a request: the bus name without its leading ':' and with '.' as '_'.
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The screenshot file's bytes; one more try after the pause when the desktop answered code 2.
// Blocking; the pause and the wait for the answer go by the clock.
std::expected<std::string, std::string> portal_screenshot_png(base::Clock& clock);
std::expected<std::string, std::string> portal_screenshot_once(base::Clock& clock);

}  // namespace td::desktop::parts
