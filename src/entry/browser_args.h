#pragma once

#include <cstdint>
#include <string>

namespace td::entry {

// The web engine's extra arguments for a debugging port: the port itself, only its own loopback
// origin allowed to connect, autoplay without a gesture and the disabled features.
std::string browser_args_for(std::uint16_t cdp_port);

// The process-wide copy that every web view the application creates is given. Set once by the
// entry before the application starts; empty until then.
void set_webview_browser_args(std::string args);
std::string webview_browser_args();

}  // namespace td::entry
