#pragma once

// Moves launchers pinned under the program's older desktop entry ids (GNOME's dash, Cinnamon's
// favourites and panel applets, KDE Plasma's launchers) to the current entry.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace td::desktop::parts {

// The program's desktop entry id: the application identifier and ".desktop".
std::string desktop_entry_id();
bool new_entry_installed(const std::filesystem::path& home);
std::optional<std::vector<std::string>> migrate_ids(const std::vector<std::string>& list);
std::string to_gvariant_strv(const std::vector<std::string>& list);
void migrate_gsettings(std::string_view schema, std::string_view key);
void migrate_files(const std::filesystem::path& home);
// The whole migration, as the background thread runs it.
void migrate_pins();
void start_launcher_pins();

}  // namespace td::desktop::parts
