/*
 * Builds the JSON records in which checks report a pass, a failure or a wait for the user. Each
 * builder reads the CheckStart's clock again through elapsed_ms, so a record is built last, once
 * the check's work is done.
 */
#include "health/checks/check_record.h"

#include <fmt/format.h>

namespace td::health {

using nlohmann::json;

// A clock that stepped back gives 0, since a negative count cast to an unsigned type would become
// huge. Part milliseconds are cut off: 1999 microseconds give 1.
std::uint64_t elapsed_ms(const CheckStart& started) {
  const auto spent = started.clock.now() - started.at;
  if (spent.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
}

json diag_ok(std::string_view check, std::string_view message, std::optional<json> details,
             const CheckStart& started) {
  json record{{"check", check}, {"duration_ms", elapsed_ms(started)}, {"message", message}, {"ok", true}};
  if (details) record["details"] = std::move(*details);
  return record;
}

json diag_fail(std::string_view check, std::string_view error, std::optional<std::string_view> fix,
               const CheckStart& started) {
  json record{{"check", check},
              {"duration_ms", elapsed_ms(started)},
              {"error", error},
              {"message", fmt::format("{} failed", check)},
              {"ok", false}};
  if (fix) record["fix"] = *fix;
  return record;
}

// Sets ok as well as pending, so failing_count, which looks at ok alone, does not count it.
json diag_pending(std::string_view check, std::string_view message, std::string_view label, std::string_view ui,
                  const CheckStart& started) {
  return json{{"action", {{"label", label}, {"ui", ui}}},
              {"check", check},
              {"duration_ms", elapsed_ms(started)},
              {"message", message},
              {"ok", true},
              {"pending", true}};
}

}  // namespace td::health
