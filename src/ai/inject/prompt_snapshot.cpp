/*
 * Runs two Python programs in the workspace to learn which transcripts received a prompt. The
 * first is given a fresh token before the typing, and the snapshot counts only when it answers ok;
 * the second is given the same token and a needle cut from the prompt, and its last output line
 * lists the paths. Both go through one executor that holds the shared lock for the whole run.
 */
#include "ai/inject/prompt_snapshot.h"

#include <atomic>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/inject/scripts.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/async_mutex.h"
#include "base/base64.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

constexpr std::size_t kNeedleChars = 60;
constexpr std::size_t kFirstSegmentEnough = 16;

// JSON must escape these characters inside a string, so only the text between them can stand in a
// JSON transcript byte for byte.
bool cuts_segment(char32_t value) { return value < 32 || value == U'"' || value == U'\\'; }

}  // namespace

std::string prompt_needle(std::string_view prompt) {
  std::vector<std::string_view> segments;
  auto keep_segment = [&segments](std::string_view segment) {
    // Trimming comes before the cut, so leading blanks do not use up the 60 characters.
    segment = base::utf8_prefix(base::trim_white_space(segment), kNeedleChars);
    if (!segment.empty()) segments.push_back(segment);
  };
  std::size_t begin = 0;
  for (std::size_t at = 0; at < prompt.size();) {
    const base::Utf8Char c = base::decode_utf8(prompt, at);
    if (cuts_segment(c.value)) {
      keep_segment(prompt.substr(begin, at - begin));
      begin = at + c.length;
    }
    at += c.length;
  }
  keep_segment(prompt.substr(begin));
  if (segments.empty()) return std::string(base::utf8_prefix(prompt, kNeedleChars));
  if (base::utf8_length(segments.front()) >= kFirstSegmentEnough) return std::string(segments.front());
  std::string_view longest;
  std::size_t longest_chars = 0;
  // With the prompt say "hi there" the segments are say (3 characters) and hi there (8). The first
  // is under 16, so the longer one becomes the needle.
  for (std::string_view segment : segments) {
    const std::size_t chars = base::utf8_length(segment);
    if (chars >= longest_chars) {
      longest = segment;
      longest_chars = chars;
    }
  }
  return std::string(longest);
}

// For example, 255 nanoseconds and sequence 3 give ff-3.
std::string prompt_snapshot_token(std::uint64_t unix_nanos, std::uint64_t sequence) {
  return fmt::format("{:x}-{}", unix_nanos, sequence);
}

std::string prompt_scan_command(std::string_view script, const nlohmann::json& args, int kill_secs) {
  // The arguments are one base64 word (nothing a shell reads specially), the program a quoted
  // here-document: neither is ever read as shell text.
  const std::string word =
      args.is_null() ? std::string() : " " + base::base64_encode(args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The dash makes python3 read its program from standard input, which the here-document supplies,
  // so the base64 word arrives as sys.argv[1]. No line of the script may be just TDPYEOF, since
  // that would end the program there.
  const std::string wrapped =
      fmt::format("timeout -s KILL {} python3 -{} <<'TDPYEOF'\n{}\nTDPYEOF", kill_secs, word, script);
  return bash_pipe_command(wrapped);
}

std::vector<std::string> gained_paths_from(std::optional<std::string> last_line) {
  if (!last_line) return {};
  const auto list = nlohmann::json::parse(*last_line, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& path : list) {
    // A shortened list would understate how many conversations got the prompt, so one entry that
    // is not text empties the whole answer.
    if (!path.is_string()) return {};
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

boost::asio::awaitable<std::optional<std::string>> prompt_scan_exec(PromptScans& scans,
                                                                   const SessionScriptRunner& scripts, std::string script,
                                                                   nlohmann::json args, PromptScanLimits limits) {
  base::AsyncMutex::Guard guard = co_await scans.lock.lock();
  const auto ran = co_await run_session_script(scripts, "prompt scan",
                                               prompt_scan_command(script, args, limits.kill_secs), limits.limit);
  if (!ran || !*ran) co_return std::nullopt;
  std::string line = last_output_line(**ran);
  if (line.empty()) co_return std::nullopt;
  co_return line;
}

boost::asio::awaitable<PromptSnapshot> ai_threads_prompt_snapshot(PromptScans& scans, const base::Clock& clock,
                                                                  const SessionScriptRunner& scripts) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t sequence = scans.seq.fetch_add(1);
  std::string token = prompt_snapshot_token(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0, sequence);
  nlohmann::json args{{"token", token}};
  const std::optional<std::string> answer =
      co_await prompt_scan_exec(scans, scripts, std::string(prompt_snapshot_script_source()), std::move(args));
  // An empty optional also differs from "ok", so a failed run, a timeout and any other output all
  // end in the empty snapshot.
  if (answer != "ok") co_return PromptSnapshot{};
  co_return PromptSnapshot{std::move(token)};
}

boost::asio::awaitable<std::vector<std::string>> ai_threads_prompt_gained(PromptScans& scans,
                                                                          const SessionScriptRunner& scripts,
                                                                          std::string prompt, PromptSnapshot snapshot) {
  if (snapshot.is_empty()) co_return std::vector<std::string>{};
  // The needle is encoded before it enters the JSON, so the replacement of invalid UTF-8 in
  // prompt_scan_command cannot change its bytes.
  nlohmann::json args{{"token", *snapshot.token}, {"needle", base::base64_encode(prompt_needle(prompt))}};
  co_return gained_paths_from(
      co_await prompt_scan_exec(scans, scripts, std::string(prompt_gained_script_source()), std::move(args)));
}

}  // namespace td::ai
