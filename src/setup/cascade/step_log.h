#pragma once

// The live log of one running set-up step. Each line is masked for secrets, kept, stored as the
// step's whole running output (so a reload or a restart still shows it), stamped as the step's
// last sign of life (by the clock it is handed, the one the cascade's quiet watch reads) and sent
// to every window as "install-step-progress". While the log lives its
// step is the process-wide current set-up step.
//
// Used by one task at a time; a step that lends it to work on another task wraps it in a mutex.

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "shell/app_shell.h"

namespace td::setup {

class WslStepLog {
 public:
  WslStepLog(std::string step_id, shell::AppHandle app, const base::Clock& clock);
  // Without finish(): clears the current set-up step unless a newer log owns it.
  ~WslStepLog();
  WslStepLog(const WslStepLog&) = delete;
  WslStepLog& operator=(const WslStepLog&) = delete;

  void log(std::string_view line);
  // A progress figure as given (not clamped). Below 0 or not a finite number it is stored as 0;
  // the page gets null for a figure that is not finite.
  void log_pct(std::string_view line, double percent);
  // A line that asks the user to act ("claude-signin", "velk-signin").
  void log_needs_user_kind(std::string_view line, std::string_view kind);

  // Clears the current set-up step; the lines joined by newlines.
  std::string finish();

  const std::string& step_id() const { return step_id_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  enum class Kind { plain, percent, needs_user };
  void append(std::string_view line, Kind kind, double percent, std::string_view needs_user_kind);

  std::string step_id_;
  shell::AppHandle app_;
  const base::Clock& clock_;
  std::vector<std::string> lines_;
  std::string joined_;
  bool finished_ = false;
};

// The set-up page's debug channel: "sample-debug" {line, ts} to every window (ts the UTC time of
// day, "HH:MM:SS.mmm", by `clock`).
void sample_debug(const shell::AppHandle& app, std::string_view line, const base::Clock& clock);

}  // namespace td::setup
