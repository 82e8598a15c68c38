#pragma once

#include <cstdint>
#include <string>

namespace td::workspace {

// The process that listens on the port inside the machine, as "<name> (pid <n>)", or "an
// unidentified process" when it cannot be found (a free port, a socket of a process the script
// cannot see, a failed command).
std::string port_holder_description(uint16_t port);

}  // namespace td::workspace
