#pragma once

// The ledger of what the program changed in the user's .wslconfig (the previous value of every key
// it set, so that a restore script can put back exactly its own changes), the two flags of the
// mirrored-networking story kept beside it, the NAT rule and the answer to the mirrored-networking
// warning. The ledger lives in the per-user local data folder; without that folder it reads as
// the default and is never written.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::cloud {

// $LOCALAPPDATA/Velk/TessarenDesktop; none when LOCALAPPDATA is unset or empty. Not created here.
std::optional<std::filesystem::path> td_local_dir();

// The ledger object; {"entries": []} for a missing or unreadable file, text that is not JSON and
// JSON that is not an object.
nlohmann::json read_wslconfig_ledger();
// Writes the ledger (two-space indentation, members sorted, no final newline) and the restore
// script beside it; failures are ignored.
void write_wslconfig_ledger(const nlohmann::json& ledger);

// Records the key's value before the program's first change of it (later calls for the same key,
// in any letter case, change nothing).
void wslconfig_note_original(std::string_view section, std::string_view key, std::string_view set_value);

bool wslconfig_mirrored_kept_off();
void wslconfig_set_mirrored_kept_off(bool kept_off);
void note_editor_loaded_on_mirrored();

// Whether the workspace counts as running behind NAT: mirrored kept off, or a live mode other
// than "mirrored" has been reported.
bool workspace_on_nat();

// The answer to the mirrored-networking warning: 0 none yet, 1 Allow, 2 Not now. Nothing in this
// program raises the question, so WSLCONFIG_ASKING stays false.
std::atomic<bool>& wslconfig_asking();
std::atomic<std::uint8_t>& wslconfig_answer_value();
void wslconfig_answer(bool allow);

// The restore script's text as written (CRLF line ends).
std::string wslconfig_restore_script();

}  // namespace td::cloud
