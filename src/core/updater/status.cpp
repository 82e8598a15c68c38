#include "core/updater/status.h"

#include <chrono>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/text.h"

namespace td::updater {

namespace {

using json = nlohmann::json;

json text_or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json status_json(const UpdaterStatus& s) {
  json out = json::object();
  out["current_version"] = s.current_version;
  out["latest_version"] = text_or_null(s.latest_version);
  out["update_available"] = s.update_available;
  out["last_check_at"] = text_or_null(s.last_check_at);
  out["last_check_error"] = text_or_null(s.last_check_error);
  out["minimum_required"] = text_or_null(s.minimum_required);
  out["manifest"] = s.manifest ? manifest_json(*s.manifest) : json(nullptr);
  out["installing"] = s.installing;
  out["staged_version"] = text_or_null(s.staged_version);
  out["tier"] = s.tier;
  out["latest_is_public"] = s.latest_is_public;
  out["below_floor"] = s.below_floor;
  out["floor"] = text_or_null(s.floor);
  out["floor_notice"] = text_or_null(s.floor_notice);
  out["installable"] = s.installable;
  out["not_installable"] = text_or_null(s.not_installable);
  return out;
}

json status_file_json(const UpdaterStatus& s) {
  // nlohmann's object keeps its keys sorted, which is the file's order.
  json out = json::object();
  out["below_floor"] = s.below_floor;
  out["changelog_url"] = s.manifest ? text_or_null(s.manifest->changelog_url) : json(nullptr);
  out["current_version"] = s.current_version;
  out["floor"] = text_or_null(s.floor);
  out["floor_notice"] = text_or_null(s.floor_notice);
  out["installable"] = s.installable;
  out["last_check_at"] = text_or_null(s.last_check_at);
  out["last_check_error"] = text_or_null(s.last_check_error);
  out["latest_is_public"] = s.latest_is_public;
  out["latest_version"] = text_or_null(s.latest_version);
  out["not_installable"] = text_or_null(s.not_installable);
  out["scope"] = s.manifest ? text_or_null(s.manifest->scope) : json(nullptr);
  out["staged"] = s.staged_version.has_value();
  out["staged_version"] = text_or_null(s.staged_version);
  out["tier"] = s.tier;
  out["update_available"] = s.update_available;
  return out;
}

std::filesystem::path td_data_dir() { return base::config_dir(); }

void persist_status(const UpdaterStatus& status) {
  std::error_code ignored;
  std::filesystem::create_directories(td_data_dir(), ignored);
  // Written whole: the control API reads it at any moment.
  (void)base::write_file_atomic(td_data_dir() / "updater-status.json", status_file_json(status).dump(), 0600);
}

UpdateMode read_update_mode() {
  auto text = base::read_text_file(td_data_dir() / "updater-mode");
  if (!text) return UpdateMode::Prompt;
  const std::string_view word = base::trim(*text);
  if (word == "auto") return UpdateMode::Auto;
  if (word == "off") return UpdateMode::Off;
  return UpdateMode::Prompt;
}

std::expected<void, std::string> set_update_mode(std::string_view mode) {
  if (mode != "auto" && mode != "prompt" && mode != "off") {
    return std::unexpected(fmt::format("unknown update_mode '{}'; expected auto/prompt/off", mode));
  }
  std::error_code ignored;
  std::filesystem::create_directories(td_data_dir(), ignored);
  if (auto written = base::write_file_atomic(td_data_dir() / "updater-mode", mode, 0600); !written) {
    return std::unexpected(fmt::format("write update_mode: {}", written.error()));
  }
  return {};
}

std::string rfc3339_now(const base::Clock& clock) {
  const auto now = clock.wall_now();
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - seconds).count();
  const std::string whole = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  return millis ? fmt::format("{}.{:03}+00:00", whole, millis) : whole + "+00:00";
}

}  // namespace td::updater
