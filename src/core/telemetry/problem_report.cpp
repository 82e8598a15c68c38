/*
 * Forwards a problem report to whichever reporter sits in a process-wide slot. The slot starts
 * with a fallback that files nothing, so a caller gets an error value until a real reporter is
 * installed.
 */
#include "base/module_info.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {

base::Slot<ProblemReporter>& problem_reporter() {
  // One install point for the whole process: entry/ installs the real problem reporter here.
  static base::Slot<ProblemReporter> slot(
      base::unavailable,
      ProblemReporter{.file = [](const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, std::uint16_t) -> std::expected<nlohmann::json, std::string> {
        // The error keeps the call well-defined before installation; an empty std::function would
        // throw std::bad_function_call instead.
        return std::unexpected(std::string(base::kNotAvailable));
      }});
  return slot;
}
TD_LIST_SLOT(telemetry, problem_reporter);

std::expected<nlohmann::json, std::string> file_problem_report(const std::string& title, const std::string& note,
                                                               const std::string& context, const std::string& app_name,
                                                               const std::string& version, std::uint16_t control_port) {
  // Runs on the caller's thread and returns the reporter's result unchanged.
  return problem_reporter().get()->file(title, note, context, app_name, version, control_port);
}

}  // namespace td::telemetry
