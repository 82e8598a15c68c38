#pragma once

// The six host checks of system care (restart needed, system updates, low disk, the screenshot
// permission, a KiCad update, no swap) and the joined check that runs them together.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "syscare/host_paths.h"

namespace td::syscare {

using MaybeCondition = std::optional<nlohmann::json>;

// KiCad's Flatpak application id.
inline constexpr std::string_view kKicadAppId = "org.kicad.KiCad";

struct DiskRow {
  std::string mount;
  std::uint64_t available = 0;
  std::uint64_t size = 0;
};
std::vector<DiskRow> parse_df(std::string_view report);
bool disk_low(std::uint64_t available, std::uint64_t size);
std::uint64_t meminfo_kb(std::string_view text, std::string_view key);
bool swap_wanted(std::uint64_t mem_kb, std::uint64_t swap_kb);
// The swap condition for a meminfo text, or none.
MaybeCondition swap_condition(std::string_view meminfo);

std::optional<std::int64_t> gs_stamp_to_set(std::int64_t current, std::int64_t lists_time, std::int64_t now);
std::optional<std::uint64_t> apt_lists_age_secs(const CareHost& host);
std::vector<std::string> parse_apt_simulation(std::string_view report);
std::vector<std::string> parse_dnf_updates(std::string_view report);
std::vector<std::string> parse_pkcon_updates(std::string_view report);
std::optional<std::string> flatpak_scope(std::string_view listing, std::string_view app_id);
std::uint64_t packages_changed_at(const CareHost& host);

boost::asio::awaitable<bool> sudo_ok(const CareHost& host);
boost::asio::awaitable<MaybeCondition> check_restart(const CareHost& host);
boost::asio::awaitable<MaybeCondition> check_updates(const CareHost& host);
boost::asio::awaitable<MaybeCondition> check_disk(const CareHost& host);
boost::asio::awaitable<MaybeCondition> check_screenshots(const CareHost& host);
boost::asio::awaitable<MaybeCondition> check_kicad(const CareHost& host);
boost::asio::awaitable<MaybeCondition> check_swap(const CareHost& host);
boost::asio::awaitable<void> sync_gnome_software_check(const CareHost& host);

// Runs the six checks at once; their conditions in that order replace the current ones.
boost::asio::awaitable<std::vector<nlohmann::json>> check_all(const CareHost& host);

}  // namespace td::syscare
