#pragma once

// The cloud session on this computer: the session file "tessaren-session.txt" (the session
// token, nothing else), its replay copy "replay-session.txt" and the sign-out marker
// "signed-out.flag", all in the configuration folder. The token is a secret: it is only ever
// sent to the cloud service, never logged or handed to a page.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace td::cloud {

std::filesystem::path session_file_path();
std::filesystem::path replay_copy_path();
std::filesystem::path signed_out_flag_path();
std::filesystem::path claude_replay_path();

// The token a file holds: its text without surrounding white space; none when the file cannot be
// read as UTF-8 text or holds only white space.
std::optional<std::string> read_token(const std::filesystem::path& path);
std::optional<std::string> read_session_token();

// Replaces the file with the token in one step, owner-only from creation, so that a crash never
// leaves half a token and no other user can read it. Failures are logged without the token and
// otherwise ignored: every caller goes on with its next step. Whether it was written.
bool write_token(const std::filesystem::path& path, std::string_view token);
void remove_file(const std::filesystem::path& path);

// The moment as RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits
// that show it exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Writes signed-out.flag with the clock's wall time.
void write_signed_out_flag(const base::Clock& clock);

// {present, stamp}: whether the session file holds a token, and its modification time in ms
// since the epoch (0 when it cannot be read).
nlohmann::json session_local();

// {has_velk, has_claude, signed_out}: which replay material exists on this computer.
nlohmann::json replay_credentials();

}  // namespace td::cloud
