#pragma once

// The workspace's Claude credentials as this side moves them: the wipe that signs Claude out for
// a clean sign-in, and the restore of a host copy into the workspace. Credentials never appear in
// a command line, a log line or an answer: they reach the workspace on the standard input of one
// command, which writes them under umask 077 to a temporary file renamed over the target.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/ai/refusal.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"

namespace td::ai {

class ClaudePanel;

// The host's copy the demo driver restores and the wipe removes (configuration directory).
inline constexpr std::string_view kReplayCredentialsFile = "replay-claude-credentials.json";
// The host's copy POST /claude/inject-creds reads first.
inline constexpr std::string_view kCredentialsBackupFile = "claude-credentials-backup.json";
// One of the two host copies, as it is on disk; none when it cannot be read.
std::optional<std::string> read_host_credentials(std::string_view file);

inline constexpr std::string_view kCredentialsWipeCommand =
    "rm -f ~/.claude/.credentials.json && test ! -e ~/.claude/.credentials.json && echo GONE || echo FAIL";

// The shell line that replaces ~/.claude/.credentials.json (0600) with its standard input; with
// `report_size` it then prints the file's size in bytes.
std::string credentials_write_command(bool report_size);

// Writes `text` byte for byte as the workspace's credentials file through `runner`; the output is
// the byte count with `report_size`, else empty. The remembered sign-in answer is forgotten either
// way.
boost::asio::awaitable<workspace::ExecResult> write_workspace_credentials(workspace::ManagementRunner& runner,
                                                                          std::string text, bool report_size);

// Deletes the workspace credentials file and, with `wipe_backup`, the host's replay copy, then
// reopens `panel`: {"ok", "steps", "wiped_backup"}. Every failure is a step; nothing throws.
boost::asio::awaitable<nlohmann::json> claude_wipe_creds(const ClaudePanel& panel, bool wipe_backup);

// POST /claude/inject-creds without its hints: the host copy (the backup file, else the replay
// copy) written into the workspace, then the sign-in check of `panel`; the refusal names the copy
// looked for when the host keeps none.
boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_inject_creds(const ClaudePanel& panel);

}  // namespace td::ai
