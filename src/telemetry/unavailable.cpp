#include "telemetry/telemetry.h"

#include "base/module_info.h"

// Telemetry is not part of this build: the events go nowhere and no tier is known.

namespace td::telemetry {

void first_launch() {}
void launch_checks() {}
void quit() {}
void window_closed() {}
void window_reopened() {}
void record_panic(const std::string&, unsigned, unsigned, const std::string&, const std::string&) {}
std::optional<std::string> current_tier_if_known() { return std::nullopt; }
std::expected<nlohmann::json, std::string> file_problem_report(const std::string&, const std::string&,
                                                               const std::string&, const std::string&,
                                                               const std::string&, std::uint16_t) {
  return std::unexpected(std::string(base::kNotAvailable));
}
void set_ai_state(const std::vector<std::string>&, const std::vector<std::string>&) {}

}  // namespace td::telemetry
