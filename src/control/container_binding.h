#pragma once

#include <string>
#include <string_view>

namespace td::control {

// Named when no workspace container is bound to this installation.
inline constexpr std::string_view kNoContainerBound = "<NO_CONTAINER_BOUND>";

// The bound container name: the first line of "container-name.txt" in the configuration
// directory, trimmed; the sentinel (with a warning in the log) when the file or the line is empty
// or missing. Never fails.
std::string get_container_name();

}  // namespace td::control
