#pragma once

#include <string>
#include <string_view>

namespace td::control {

// Named when no workspace container is bound to this installation.
inline constexpr std::string_view kNoContainerBound = "<NO_CONTAINER_BOUND>";

// The bound container name: the first line of the trimmed text of "container-name.txt" in the
// configuration directory, trimmed; the sentinel (with a warning in the log) when the file or the line is empty
// or missing. Never fails.
std::string get_container_name();

// The signed-in project as "<owner>/<repo>", the name the editor layout is stored and served
// under: the session file's text members `owner` (else "user") and `repo` (else "workspace");
// "user/workspace" when the file is missing or not JSON. Never fails, logs nothing.
std::string get_owner_repo();

}  // namespace td::control
