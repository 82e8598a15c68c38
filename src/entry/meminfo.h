#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace td::entry {

inline constexpr std::uint64_t kJscRamSizeMin = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kJscRamSizeMax = 4'294'967'296;  // 4 GiB

// The script engine's memory size from the text of /proc/meminfo: a quarter of MemTotal, clamped
// to 1..4 GiB. None when there is no "MemTotal:" line or its value is not a number of kB.
std::optional<std::uint64_t> jsc_ram_size_from_meminfo(std::string_view meminfo);

// An unsigned decimal number with an optional leading "+"; none for anything else or overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace td::entry
