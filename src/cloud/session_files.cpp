/*
 * Keeps the sign-in state as separate small files and reports on them. Tokens are read trimmed and
 * replaced whole, the signed-out marker counts by its mere existence, and the two JSON summaries
 * tell what is present without including a token.
 */
#include "cloud/session_files.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::cloud {

namespace fs = std::filesystem;

fs::path session_file_path() { return base::dirs_path_pub("tessaren-session.txt"); }
fs::path replay_copy_path() { return base::dirs_path_pub("replay-session.txt"); }
fs::path signed_out_flag_path() { return base::dirs_path_pub("signed-out.flag"); }
fs::path claude_replay_path() { return base::dirs_path_pub("replay-claude-credentials.json"); }

std::optional<std::string> read_token(const fs::path& path) {
  auto text = base::read_text_file(path);
  // A missing file, invalid UTF-8 and mere white space all count as no token.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  const std::string_view token = base::trim_white_space(*text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> read_session_token() { return read_token(session_file_path()); }

bool write_token(const fs::path& path, std::string_view token) {
  // Replaced through a renamed copy: a truncate-then-write lost the session on a crash between the two.
  if (auto written = base::write_file_atomic(path, token, 0600); !written) {
    base::log("[auth] could not write {}: {}", path.filename().string(), written.error());
    return false;
  }
  return true;
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  // The error code form does not throw on a file system error, and a file already gone is no
  // error.
  fs::remove(path, ec);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Rounding down keeps the remainder positive before the epoch too: -0.25 s becomes second -1
  // plus 750,000,000 ns.
  const auto secs = floor<seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string fraction;
  // The shortest exact form of three, six or nine digits: 500,000,000 ns gives ".500", 1,500,000
  // ns gives ".001500", and zero gives no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) fraction = fmt::format(".{:06}", nanos / 1'000);
    else fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

void write_signed_out_flag(const base::Clock& clock) {
  const auto stamp = rfc3339_utc(clock.wall_now());
  (void)base::write_file_atomic(signed_out_flag_path(), stamp, 0600);
}

namespace {

// The link itself is examined, so a dangling symbolic link counts as existing.
bool file_exists(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

nlohmann::json session_local() {
  const fs::path path = session_file_path();
  const bool present = read_token(path).has_value();
  std::uint64_t stamp = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    // Milliseconds: 1700000000 s and 123456789 ns give 1700000000123. A blank file still has a
    // stamp although "present" is false; 0 means the time could not be read or lies before the
    // epoch.
    stamp = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  return {{"present", present}, {"stamp", stamp}};
}

nlohmann::json replay_credentials() {
  const bool signed_out = file_exists(signed_out_flag_path());
  // The signed-out marker hides a replay copy that is still on disk, but leaves "has_claude"
  // unaffected.
  const bool has_velk = !signed_out && file_exists(replay_copy_path());
  return {{"has_velk", has_velk}, {"has_claude", file_exists(claude_replay_path())}, {"signed_out", signed_out}};
}

}  // namespace td::cloud
