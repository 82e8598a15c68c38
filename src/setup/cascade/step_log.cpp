#include "setup/cascade/step_log.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/setup_flags.h"
#include "core/setup/store/step_store.h"

namespace td::setup {

namespace {

std::string utc_time_of_day(const base::Clock& clock) {
  const auto now = clock.wall_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", utc.tm_hour, utc.tm_min, utc.tm_sec, ms < 0 ? 0 : ms);
}

}  // namespace

WslStepLog::WslStepLog(std::string step_id, shell::AppHandle app, const base::Clock& clock)
    : step_id_(std::move(step_id)), app_(std::move(app)), clock_(clock) {
  base::set_current_setup_step(step_id_);
}

WslStepLog::~WslStepLog() {
  if (!finished_ && base::current_setup_step() == step_id_) base::set_current_setup_step("");
}

void WslStepLog::log(std::string_view line) { append(line, Kind::plain, 0, {}); }

void WslStepLog::log_pct(std::string_view line, double percent) { append(line, Kind::percent, percent, {}); }

void WslStepLog::log_needs_user_kind(std::string_view line, std::string_view kind) {
  append(line, Kind::needs_user, 0, kind);
}

void WslStepLog::append(std::string_view line, Kind kind, double percent, std::string_view needs_user_kind) {
  std::string masked = base::redact_secrets(line);
  if (!lines_.empty()) joined_ += '\n';
  joined_ += masked;
  lines_.push_back(masked);
  step_last_log_ms().store(clock_.unix_ms());

  if (kind == Kind::percent && std::isfinite(percent) && percent >= 0) {
    set_step_with_percent(step_id_, StepStatus::running, joined_, percent);
  } else {
    set_step(step_id_, StepStatus::running, joined_);
  }

  nlohmann::json payload = {{"message", masked}, {"status", "running"}, {"stepId", step_id_}};
  if (kind == Kind::percent) payload["percent"] = std::isfinite(percent) ? nlohmann::json(percent) : nlohmann::json();
  if (kind == Kind::needs_user) {
    payload["needs_user"] = true;
    payload["needs_user_kind"] = needs_user_kind;
  }
  if (app_) app_->emit("install-step-progress", payload);
  sample_debug(app_, fmt::format("[{}] {}", step_id_, masked), clock_);
}

std::string WslStepLog::finish() {
  finished_ = true;
  base::set_current_setup_step("");
  return joined_;
}

void sample_debug(const shell::AppHandle& app, std::string_view line, const base::Clock& clock) {
  if (app) app->emit("sample-debug", {{"line", line}, {"ts", utc_time_of_day(clock)}});
}

}  // namespace td::setup
