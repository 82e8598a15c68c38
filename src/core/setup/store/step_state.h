#pragma once

// The stored state of one set-up step, as both step stores keep it (one JSON object per step id,
// members in a fixed order).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::setup {

enum class StepStatus { pending, running, done, failed, rolled_back, blocked };

// "pending", "running", "done", "failed", "rolled_back", "blocked".
std::string_view status_word(StepStatus status);
std::optional<StepStatus> parse_status(std::string_view word);
// The log's form: "Pending", "Running", "Done", "Failed", "RolledBack", "Blocked".
std::string_view status_log_name(StepStatus status);

struct StepState {
  StepStatus status = StepStatus::pending;
  std::string output;  // secrets masked
  double percent = 0;
  std::optional<std::string> blocked_reason;
  std::optional<nlohmann::json> blocked_metadata;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 3;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> last_success_check_at;

  bool operator==(const StepState&) const = default;
};

// Step id to state, ordered by id as the files list them.
using StepMap = std::map<std::string, StepState, std::less<>>;

// The object in its member order; a percent that is not a finite number is written as 0 so the
// file stays readable.
nlohmann::ordered_json step_state_json(const StepState& state);

// Reads one stored state: `status` and `output` are required, the others take their defaults;
// unknown members are ignored. The error names what is wrong.
std::expected<StepState, std::string> read_step_state(const nlohmann::json& value);

// The store document: ids ascending, each state in its member order.
nlohmann::ordered_json step_map_json(const StepMap& map);
// The same, as the files hold it: two-space indentation, no final newline.
std::string step_map_text(const StepMap& map);

// A whole store: every entry must read, else the error of the first that does not.
std::expected<StepMap, std::string> read_step_map(const nlohmann::json& value);

}  // namespace td::setup
