#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

// The user's AI Threads preferences, "ai-threads-settings.json" in the configuration folder,
// completed with the built-in defaults at every read. Nothing is kept in memory: a save by one
// caller is what the next read of any other sees.

namespace td::ai {

// The nine built-in defaults.
nlohmann::json ai_threads_settings_defaults();

// The file's object with every missing default added (shallow); the defaults when the file is
// missing, unreadable or not JSON; any other JSON value as it is.
nlohmann::json ai_threads_settings();

// What a save wrote (or tried to write).
struct SettingsSave {
  nlohmann::json settings;
  std::expected<void, std::string> written;
};

// Merges the patch into the current settings (`open_as` per agent, every other member whole)
// and writes the result, all under one lock so that overlapping saves lose nothing. A damaged
// file is kept aside as "ai-threads-settings.json.bad" before it is replaced.
SettingsSave ai_threads_settings_save(const nlohmann::json& patch);

// True when the settings open that AI as a terminal tab (its `open_as` is "terminal").
bool ai_open_as_terminal(const nlohmann::json& settings, const std::string& ai);

}  // namespace td::ai
