#pragma once

// The update-packages step: converges the maker's toolchain in the workspace with velk-wiki and
// gates on velk/tessaren-bootstrap matching the registry's latest with its skills deployed. The
// step list never offers it; it runs when asked for by id. The body blocks (the runner puts it on
// the blocking pool); every wait and every reading of the time goes through the clock of the set-up
// steps' owner (setup_steps.h) and every workspace command through the workspace's machine exec.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"

namespace td::setup {

class SetupSteps;

struct UpdatePackagesOptions {
  // Pauses before the registry is asked again.
  std::array<std::chrono::milliseconds, 3> registry_waits{std::chrono::seconds(15), std::chrono::seconds(30),
                                                          std::chrono::seconds(45)};
  // Streamed output reaches the log at most this often.
  std::chrono::milliseconds stream_gap{600};
};

// Which lines of streamed output reach the log: the line's first 200 characters without trailing
// white space, when not empty, not the line forwarded last and at least the gap after it. A fresh
// throttle lets its first line through.
class OutputThrottle {
 public:
  OutputThrottle(std::chrono::steady_clock::time_point start, std::chrono::milliseconds gap);
  // The text to log, or nothing when the line is dropped.
  std::optional<std::string> pass(std::string_view line, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::milliseconds gap_;
  std::string last_;
  std::chrono::steady_clock::time_point last_at_;
};

// Lines of the package update's output that report an error: "error" (as written) without "0 error".
uint32_t count_error_lines(std::string_view output);
// The skills count as the workspace printed it: a signed decimal number, else 0.
int64_t parse_skills_count(std::string_view answer);

// The script that follows the insiders tier (scripts/insiders_tier.sh), run as
// "echo <base64> | base64 -d | bash".
extern const std::string_view kInsidersScript;
// The tier check: the key reaches curl on standard input, so no process list shows it.
std::string insiders_tier_command(std::string_view wiki_base);

StepResult update_packages(const SetupSteps& steps, const shell::AppHandle& app);

}  // namespace td::setup
