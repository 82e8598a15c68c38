/*
 * Turns the settings file into a complete set of preferences and writes changes back to it. Reads
 * and saves share one path: the file is read, then its top-level gaps are filled from the built-in
 * defaults. A save does this under the file's lock, lays the patch on top and replaces the file.
 */
#include "core/ai/thread_settings.h"

#include "base/dirs.h"
#include "base/json_file.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kFile = "ai-threads-settings.json";

// The settings over a read file: defaults for a missing, unreadable or malformed file.
json settings_from(const base::JsonFile& file) {
  json defaults = ai_threads_settings_defaults();
  if (file.state != base::JsonFile::State::ok) return defaults;
  json value = file.value;
  if (!value.is_object()) return value;
  // Only top-level keys are filled in: a file holding {"monitor":{"claude":false}} keeps just that
  // member, without "codex" or "kimi".
  for (auto& [key, fallback] : defaults.items()) {
    if (!value.contains(key)) value[key] = fallback;
  }
  return value;
}

}  // namespace

json ai_threads_settings_defaults() {
  return {
      {"default_ai", "claude"},
      {"full_census_max_secs", 120},
      {"hooks", {{"installed", false}, {"last_check", nullptr}, {"status", "not_installed"}}},
      {"keep_new_threads_in_group", true},
      {"monitor", {{"claude", true}, {"codex", true}, {"kimi", true}}},
      {"open_as", {{"antigravity", "tab"}, {"claude", "tab"}, {"codex", "tab"}, {"kimi", "tab"}}},
      {"sweep_interval_secs", 12},
      {"wiki_issues_auto_inject", false},
      {"wiki_issues_monitor", true},
  };
}

json ai_threads_settings() { return settings_from(base::read_json_file(base::dirs_path(kFile))); }

SettingsSave ai_threads_settings_save(const json& patch) {
  const auto path = base::dirs_path(kFile);
  base::FileLock lock = base::lock_file(path);
  const base::JsonFile file = base::read_json_file(path);
  json current = settings_from(file);
  if (file.state == base::JsonFile::State::malformed) {
    (void)base::set_aside_bad_file(path, "ai-threads", file.error, "saving the settings over the defaults");
  }
  if (current.is_object() && patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      // A patch {"open_as":{"codex":"terminal"}} changes that one agent, whereas
      // {"monitor":{"codex":false}} replaces the whole "monitor" object.
      if (key == "open_as" && value.is_object() && current.contains("open_as") && current["open_as"].is_object()) {
        for (const auto& [ai, how] : value.items()) current["open_as"][ai] = how;
      } else {
        current[key] = value;
      }
    }
  }
  SettingsSave save{current, {}};
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw.
  save.written = base::write_file_atomic(path, current.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
  return save;
}

bool ai_open_as_terminal(const json& settings, const std::string& ai) {
  // These checks come first because operator[] on a const object requires the key to exist.
  if (!settings.is_object() || !settings.contains("open_as") || !settings["open_as"].is_object()) return false;
  const json& open_as = settings["open_as"];
  return open_as.contains(ai) && open_as[ai] == json("terminal");
}

}  // namespace td::ai
