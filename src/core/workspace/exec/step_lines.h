#pragma once

// What a set-up step's log takes, one line at a time. The narrated commands here, the boot and
// imports above and the service repairs all write to it, so the sinks' types sit at the bottom.

#include <functional>
#include <string>

namespace td::workspace {

using BootLineSink = std::function<void(const std::string&)>;
using StepLine = std::function<void(const std::string&)>;

}  // namespace td::workspace
