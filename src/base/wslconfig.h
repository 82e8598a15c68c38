#pragma once

// The Windows side's per-user WSL settings file: .wslconfig in the folder named by USERPROFILE.
// On Linux USERPROFILE is normally unset: reading then gives nothing and writing fails with
// "no USERPROFILE".

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace td::base {

// The value of the key in the first section of that name (section names case-insensitive, key
// names ASCII case-insensitive), trimmed, as written; none without the file or the key.
std::optional<std::string> wslconfig_get_key(std::string_view section, std::string_view key);
// Sets the key in the first section of that name (creating the section at the end), drops later
// duplicates of it and writes the file back with CRLF line ends. With keep_existing, a key already
// there answers false and nothing is written. Errors: "no USERPROFILE", an unreadable file, a failed
// write ("write <path>: <reason>").
std::expected<bool, std::string> wslconfig_set_key(std::string_view section, std::string_view key,
                                                   std::string_view value, bool keep_existing = false);

// The one lock of the settings file's writes and the ledger's read-change-writes.
std::mutex& wslconfig_lock();

}  // namespace td::base
