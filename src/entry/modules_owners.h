#pragma once

#include <expected>
#include <optional>
#include <string>

namespace td::desktop::parts {
class Hotkeys;
}
namespace td::agents::harness {
struct Memory;
}

namespace td::entry {

// Makes the desktop, cloud, health, agents, updater, telemetry, bridge and diagnostics modules'
// owners once, hands them the real clock and their other boundaries, and puts them behind the
// routes and hooks that reach them.
void install_modules_owners();

// The agent harness's memory, which its verbs, sign-ins and installs share and whose sign-in
// verdicts the AI picker's default follows.
agents::harness::Memory& harness_memory();

// The once-per-start look for missing editor extensions, for the AI sweeper to start.
void start_extension_check();

// The annotate shortcut's binding (the helper runs of the program reach it too).
desktop::parts::Hotkeys& annotate_hotkeys();

// The bridge app's install of its newest published build, for the bridge client.
std::expected<std::optional<std::string>, std::string> install_bridge_latest();

}  // namespace td::entry
