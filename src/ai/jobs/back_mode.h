#pragma once

// The back road of a prompt delivery: an existing conversation resumed headlessly by the agent's
// own command-line tool in the workspace, answered as the result of a prompt job. The command is
// built here from fixed text and two shell-quoted words; the session id must look like one (so it
// can never read as an option or leave its word) and the prompt follows "--" where the tool takes it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {

inline constexpr std::string_view kInvalidSid =
    "invalid 'sid': letters, digits, '.', '_' and '-' only, not starting with '-'";
inline constexpr std::string_view kWriterConflict =
    "that conversation is open in the editor (its extension holds the session); use mode front";
inline constexpr std::string_view kContainerNoAnswer = "the container did not answer";
inline constexpr std::string_view kBackNote =
    "back mode: the AI's own CLI resumed the session headlessly; an open tab of the same conversation does not show "
    "this turn.";

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$
bool valid_back_sid(std::string_view sid);

// The command that resumes the conversation with the prompt; nothing for a kind without a back
// road ("claude", "codex" and "kimi" have one; the kind is compared exactly).
std::optional<std::string> back_mode_command(std::string_view type, std::string_view sid, std::string_view prompt);

// `timeoutSec` when it is a non-negative JSON integer, kept within 30..900; else 180.
std::uint64_t back_time_limit(const nlohmann::json& body);

// What the workspace gave back: the output, or the run's failure text.
struct BackRun {
  std::string text;
  bool failed = false;
};
// The answer text: trimmed, without "Warning:" lines and codex_core error lines; for Codex, only
// what follows its last "codex" line up to "tokens used", when that is not empty.
std::string back_answer_text(std::string_view raw, std::string_view type);
// A run's result object (ok, mode, type, sid, answer, error, _hints), and whether the editor holds
// the conversation: its error says it is open in the editor (the writer conflict, or a tool's
// failure saying so), which lets a back road chosen on its own turn to the conversation's tab.
struct BackOutcome {
  nlohmann::json result;
  bool open_in_editor = false;
};
BackOutcome back_mode_result(const BackRun& run, const std::string& type, const std::string& sid);

// Runs the command in the workspace through `route` within the limit, finishes the job ("done" or
// "failed") with the result object in `jobs` and yields the result as the job holds it.
boost::asio::awaitable<BackOutcome> inject_back_mode_task(base::Guarded<JobTable>& jobs, const base::Clock& clock,
                                                             workspace::EditorRoute route, std::string job,
                                                             std::string command,
                                                             std::uint64_t limit_secs, std::string type,
                                                             std::string sid);

}  // namespace td::ai
