#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"

// The test harness's routes (served only with TD_TEST_API_ENABLED=1) and the developers' probes.

namespace td::control {

// Counts of the set-up step store's statuses and the first running, failed and blocked ids.
nlohmann::json test_install_steps_summary(const nlohmann::json& store);

// The last `count` lines of a log text joined with "\n" (a "\r" before a line end dropped, no
// final line end).
std::string log_tail_lines(std::string_view text, std::size_t count);

// Writes the diagnostic bundle into the directory (created with its parents), or into a new
// folder "td-test-dump-{secs}-XXXXXX" in the temporary directory when none is given; the seconds
// and the bundle's stamp are the clock's.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> test_dump_state(std::optional<std::string> output_dir,
                                                                                   const base::Clock& clock);

// This desktop offers no enumeration of other programs' windows nor focusing them by title.
std::expected<nlohmann::json, std::string> test_enumerate_windows();
std::expected<void, std::string> test_focus_by_substring(std::string_view title);

// The ten rows GET /test/help lists.
nlohmann::json test_help_rows();

void install_test_routes();

}  // namespace td::control
