#pragma once

// What the telemetry files share among themselves.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/telemetry/telemetry.h"

namespace td::telemetry::detail {

// The set-up position.
struct Cur {
  std::string step;
  std::string phase;
  std::optional<std::uint32_t> pct;
  std::uint64_t step_started_ms = 0;
  std::uint64_t phase_started_ms = 0;
};
struct CurCell {
  std::mutex mutex;
  std::optional<Cur> value;
};
CurCell& cur();

struct Halt {
  std::string screen;
  std::uint64_t at_ms = 0;
};
struct HaltCell {
  std::mutex mutex;
  std::optional<Halt> value;
};
HaltCell& halt();

// The record send queues: common members, event, fields, test.
nlohmann::json event_record(const std::string& name, const nlohmann::json& fields);

// A member that is a non-negative integer.
std::optional<std::uint64_t> non_negative(const nlohmann::json& doc, const char* key);
// A decimal number of a small state file: one leading "+" allowed; anything else reads as 0.
std::uint64_t read_count(std::string_view text);
// Writes the current Unix seconds (by the sender's clock) into a one-time marker.
void write_marker(const Sender& sender, const std::string& name);
bool marker_exists(const std::string& name);

// Free text of other components (an updater error, a phase's extra values): secrets masked as
// the log masks them and the home folder written "~".
std::string without_private(std::string_view text);

void track_step(const Sender& sender, const std::string& step, bool starting);
void phase_fail_inner(Sender& sender, const std::string& step, const std::string& phase, const std::string& err,
                      std::optional<std::int64_t> code, const std::string& detail,
                      const std::optional<std::string>& msg);
void clear_wait_doc();
void clear_position();

}  // namespace td::telemetry::detail


// The real recorders behind the cascade's and set-up's slots.
namespace td::telemetry::events {
void step_start(Sender& sender, const std::string& step);
void step_end(Sender& sender, const std::string& step, bool ok, std::uint64_t ms, const std::string& err);
void wait_start(Sender& sender, const std::string& kind, const std::string& step);
void wait_end(Sender& sender, const std::string& kind, const std::optional<std::string>& result);
void error_screen(Sender& sender, const std::string& screen, const std::string& step,
                  const std::optional<std::string>& button);
void signin_screen(Sender& sender, const std::string& state, const std::optional<std::string>& reason);
void signin(Sender& sender);
void setup_complete(Sender& sender, std::uint64_t total_ms, const std::optional<std::string>& mode, SigninReach reach);
}  // namespace td::telemetry::events
