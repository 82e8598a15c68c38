#pragma once

// The host upkeep conditions system care found, the install now running, and the memory of which
// notices the person has seen or put off (system-care.json).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::syscare {

// {actions, id, key, message, title}.
nlohmann::json cond(std::string_view id, std::string_view key, std::string_view title, std::string_view message,
                    nlohmann::json actions);
// Unix seconds of the clock's wall time (0 before 1970).
std::uint64_t now_secs(const base::Clock& clock);

// The conditions of the last joined check, in its order; empty until the first one ends.
std::vector<nlohmann::json> current_conditions();
void replace_conditions(std::vector<nlohmann::json> conditions);

// The install now running ({"action": "install-updates", "percent": n}), or none.
std::optional<nlohmann::json> running();
void set_running(std::optional<nlohmann::json> record);
// Sets the starting record only when nothing runs; whether it did (one step, so of two callers at
// once exactly one wins).
bool start_running(const nlohmann::json& record);

// system-care.json; an empty object when missing, unreadable or not an object (a damaged file is
// kept aside as system-care.json.bad).
nlohmann::json read_state();
void write_state(const nlohmann::json& state);
// Reads, changes and writes the file under its lock, so that two changers never lose each other's.
void change_state(const std::function<void(nlohmann::json&)>& change);

bool is_dismissed(const nlohmann::json& state, std::string_view id, std::string_view key, std::uint64_t now);
std::vector<nlohmann::json> pending(const base::Clock& clock);
void later(const std::string& id, const base::Clock& clock);
void forget_cleared(nlohmann::json& state, const std::vector<nlohmann::json>& conditions, std::uint64_t now);
// {conditions, ok, pending, running}.
nlohmann::json snapshot(const base::Clock& clock);

}  // namespace td::syscare
