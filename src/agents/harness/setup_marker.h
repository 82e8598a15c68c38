#pragma once

// The agent set-up stage's marker, one small file per workspace machine in the configuration
// folder: whether the stage was presented, finished or skipped, and which agents were chosen.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/harness/request_inputs.h"
#include "base/clock.h"

namespace td::shell {
class AppShell;
}

namespace td::agents::harness {

// "agent-harnesses.json" for "default" (or ""), else "agent-harnesses@<machine>.json". The name is
// checked by the dispatcher before it gets here.
std::filesystem::path setup_marker_path(std::string_view machine);
std::optional<nlohmann::json> read_marker(std::string_view machine);
nlohmann::json setup_state(std::string_view machine);
// The marker written, or refused when it could not be.
VerbAnswer setup_done(std::string_view machine, const nlohmann::json& body,
                      const base::Clock& clock = base::system_clock());
nlohmann::json setup_reset(std::string_view machine);
// Writes the presented marker (unless the stage is done) and tells every window with "agent-setup".
VerbAnswer present(const std::shared_ptr<shell::AppShell>& app, bool manage, std::string_view machine,
                   const base::Clock& clock = base::system_clock());

}  // namespace td::agents::harness
