/*
 * Translates step states between the StepState struct and JSON. Writing leaves out unset optional
 * members and reading accepts their absence, so the two directions fit together. The readers
 * return what is wrong with a state's members as text, and their caller decides whether one bad
 * entry spoils the whole: read_step_map stops at it, while the step store skips it and keeps the
 * others.
 */
#include "core/setup/store/step_state.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace td::setup {

namespace {

// Used in both directions, by status_word and parse_status. The files hold these words, so
// changing one makes states already stored under it unreadable.
constexpr std::array<std::pair<StepStatus, std::string_view>, 6> kWords = {{
    {StepStatus::pending, "pending"},
    {StepStatus::running, "running"},
    {StepStatus::done, "done"},
    {StepStatus::failed, "failed"},
    {StepStatus::rolled_back, "rolled_back"},
    {StepStatus::blocked, "blocked"},
}};

// Three outcomes: an error for a wrong type, an empty optional for a missing or null member, else
// the text. Callers test the expected first, which tells an error from mere absence.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object,
                                                                     std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

// Unlike in optional_text, null is an error here; only a missing member gives the fallback.
std::expected<std::uint32_t, std::string> count(const nlohmann::json& object, std::string_view key,
                                                 std::uint32_t fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  // 4294967295 passes; 4294967296 fails here and in the signed branch below, so it ends as an
  // error instead of being cut to 0. A value such as 3.0 is floating point and is refused too.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  // nlohmann's parser stores non-negative integers as unsigned, so this branch serves values that
  // code has set from a signed integer.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
      it->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  return std::unexpected(fmt::format("`{}` is not an unsigned 32-bit number", key));
}

}  // namespace

std::string_view status_word(StepStatus status) {
  for (const auto& [value, word] : kWords) {
    if (value == status) return word;
  }
  return "pending";
}

std::string_view status_log_name(StepStatus status) {
  // Without a default label, a compiler can warn when a new enumerator has no case here.
  switch (status) {
    case StepStatus::pending: return "Pending";
    case StepStatus::running: return "Running";
    case StepStatus::done: return "Done";
    case StepStatus::failed: return "Failed";
    case StepStatus::rolled_back: return "RolledBack";
    case StepStatus::blocked: return "Blocked";
  }
  return "Pending";
}

std::optional<StepStatus> parse_status(std::string_view word) {
  for (const auto& [value, known] : kWords) {
    if (known == word) return value;
  }
  return std::nullopt;
}

nlohmann::ordered_json step_state_json(const StepState& state) {
  nlohmann::ordered_json out;
  out["status"] = status_word(state.status);
  out["output"] = state.output;
  // nlohmann writes NaN and infinity as null, which read_step_state would refuse as not a number,
  // and the whole state would be lost with it.
  out["percent"] = std::isfinite(state.percent) ? state.percent : 0.0;
  if (state.blocked_reason) out["blocked_reason"] = *state.blocked_reason;
  if (state.blocked_metadata) out["blocked_metadata"] = *state.blocked_metadata;
  out["attempts"] = state.attempts;
  out["max_attempts"] = state.max_attempts;
  if (state.last_attempt_at) out["last_attempt_at"] = *state.last_attempt_at;
  if (state.last_success_check_at) out["last_success_check_at"] = *state.last_success_check_at;
  return out;
}

std::expected<StepState, std::string> read_step_state(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("not an object"));
  StepState state;
  const auto status = value.find("status");
  if (status == value.end() || !status->is_string()) return std::unexpected(std::string("no `status` text"));
  const auto word = parse_status(status->get<std::string>());
  if (!word) return std::unexpected(fmt::format("unknown status `{}`", status->get<std::string>()));
  state.status = *word;
  const auto output = value.find("output");
  if (output == value.end() || !output->is_string()) return std::unexpected(std::string("no `output` text"));
  state.output = output->get<std::string>();
  if (const auto percent = value.find("percent"); percent != value.end()) {
    if (!percent->is_number()) return std::unexpected(std::string("`percent` is not a number"));
    state.percent = percent->get<double>();
  }
  auto reason = optional_text(value, "blocked_reason");
  if (!reason) return std::unexpected(reason.error());
  state.blocked_reason = *reason;
  if (const auto metadata = value.find("blocked_metadata"); metadata != value.end() && !metadata->is_null()) {
    state.blocked_metadata = *metadata;
  }
  auto attempts = count(value, "attempts", 0);
  if (!attempts) return std::unexpected(attempts.error());
  state.attempts = *attempts;
  // A stored 0 passes as it is; next_state in the step store turns it into 3 at the next status
  // change.
  auto max_attempts = count(value, "max_attempts", 3);
  if (!max_attempts) return std::unexpected(max_attempts.error());
  state.max_attempts = *max_attempts;
  auto attempted = optional_text(value, "last_attempt_at");
  if (!attempted) return std::unexpected(attempted.error());
  state.last_attempt_at = *attempted;
  auto checked = optional_text(value, "last_success_check_at");
  if (!checked) return std::unexpected(checked.error());
  state.last_success_check_at = *checked;
  return state;
}

nlohmann::ordered_json step_map_json(const StepMap& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, state] : map) out[id] = step_state_json(state);
  return out;
}

std::string step_map_text(const StepMap& map) {
  // Should a text hold broken UTF-8, the replace handler writes U+FFFD for it; the default handler
  // would throw and nothing would be saved.
  return step_map_json(map).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<StepMap, std::string> read_step_map(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
  StepMap map;
  for (const auto& [id, entry] : value.items()) {
    auto state = read_step_state(entry);
    if (!state) return std::unexpected(fmt::format("{}: {}", id, state.error()));
    map.emplace(id, std::move(*state));
  }
  return map;
}

}  // namespace td::setup
