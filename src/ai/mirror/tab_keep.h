#pragma once

// Tab keep: after the editor reloads (or the program starts) the tab the user had in front is put
// back in front when something else takes its place, and the front tab is remembered across runs
// in tab-keep.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::ai {

// One remembered tab.
struct KeptTab {
  std::string kind;
  std::string label;
  std::string resource;
  std::uint64_t group = 0;
  std::uint64_t index = 0;
  bool operator==(const KeptTab&) const = default;
};

// For every census of the tab stream, with its tab list, before the mirror stores it.
void tab_keep_on_census(const nlohmann::json& tabs);
// The stream saw the editor reload.
void tab_keep_on_restart();
// The first connection since the program started: opens a keep window for the remembered tab.
void open_window(std::string_view why, std::optional<KeptTab> kept, std::optional<std::string> folder);
// The remembered front tab and folder (tab-keep.json); none when the file is missing or bad.
std::optional<KeptTab> load_kept();
std::optional<std::string> load_kept_folder();

}  // namespace td::ai
