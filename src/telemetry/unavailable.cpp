#include "telemetry/telemetry.h"

// Telemetry is not part of this build: the events go nowhere and no tier is known.

namespace td::telemetry {

void first_launch() {}
void launch_checks() {}
void quit() {}
void window_closed() {}
void window_reopened() {}
void record_panic(const std::string&, unsigned, unsigned, const std::string&, const std::string&) {}
std::optional<std::string> current_tier_if_known() { return std::nullopt; }
void set_ai_state(const std::vector<std::string>&, const std::vector<std::string>&) {}

}  // namespace td::telemetry
