#pragma once

#include <string_view>

// The isolated script world the frame bus's agents run in, shared by the page scripts that ride
// with the bus; its own header so that those scripts' installers need nothing of the bus itself.

namespace td::webview {

// The isolated script world of the agents and the reply handler they poll.
inline constexpr std::string_view kFrameBusWorld = "tessaren-framebus";
inline constexpr std::string_view kFrameBusHandler = "tessarenFrameBus";

}  // namespace td::webview
