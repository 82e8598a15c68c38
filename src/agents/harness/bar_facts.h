#pragma once

// Two views of the agents per workspace machine: the bar of signed-in agents (published into the
// workspace as ~/.velk/agent-bar.json, served by GET /agents/bar) and the facts of what each
// occupies there (GET /agents/facts).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::agents::harness {

struct Memory;

// Records one verdict; republishes the bar when its text changed.
void bar_note(Memory& memory, std::string_view machine, std::string_view key, bool authed);
// The machine's signed-in keys, in table order.
std::vector<std::string> bar_authed(Memory& memory, std::string_view machine);
// Whether the CLI is on the workspace's PATH and the extension installed (none: unknown).
void facts_note(Memory& memory, std::string_view machine, std::string_view key, bool cli,
                std::optional<bool> extension);
// The bar text as it would be published now.
std::string bar_text(Memory& memory, std::string_view machine);

boost::asio::awaitable<nlohmann::json> bar(Memory& memory, std::string machine);
boost::asio::awaitable<nlohmann::json> facts(Memory& memory, std::string machine, bool fresh,
                                             base::Clock& clock = base::system_clock());

}  // namespace td::agents::harness
