#pragma once

// The installed image stamp: the tag of the golden image the workspace machine was built from,
// kept inside the machine in /etc/velk-tarball-version. Both calls block.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/slot.h"

namespace td::workspace {

inline constexpr std::string_view kStampPath = "/etc/velk-tarball-version";

// The installed tag; none when the machine did not answer, the command failed, or the file is
// missing, unreadable or blank.
std::optional<std::string> read_installed_version();

// The read above as the machine queries take it; a test puts a stand-in here.
struct InstalledStamp {
  std::function<std::optional<std::string>()> read = read_installed_version;
};
base::Slot<InstalledStamp>& installed_stamp();

// The same read for callers that act on a missing stamp: the tag, none when the machine answered
// that there is no (readable, non-blank) stamp, or an error when the machine did not answer or the
// command failed. Only a "none" says anything about the machine.
std::expected<std::optional<std::string>, std::string> probe_installed_version();

struct StampWriteTiming {
  std::chrono::milliseconds retry_wait{std::chrono::seconds(2)};
  // How to wait between tries; empty: really sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Records the tag, up to 4 tries with a wait after each of the first three.
std::expected<void, std::string> write_installed_version(std::string_view tag, const StampWriteTiming& timing = {});

}  // namespace td::workspace
