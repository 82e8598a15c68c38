#pragma once

#include <chrono>
#include <cstdint>

namespace td::entry {

// Whether a listener of the desktop user's own accepts a TCP connection at 127.0.0.1:`port` within
// `timeout`. A refused or timed-out connection, or another account's listener, is simply "no".
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

// Set at start when another instance already answers on the control port; that instance then
// keeps its ports and this start is handed over to it.
bool second_instance_likely();
void set_second_instance_likely();

}  // namespace td::entry
