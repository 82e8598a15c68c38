#pragma once

#include <expected>
#include <string>

namespace td::workspace {

// Points the name velk-host inside the machine at this computer: one "127.0.0.1 velk-host" line in
// /etc/hosts (the machine shares the computer's network). Fails only when the command could not
// run; the error is the exec layer's.
std::expected<void, std::string> init_host_internal_alias();

}  // namespace td::workspace
