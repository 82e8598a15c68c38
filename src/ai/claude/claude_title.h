#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/extension_ports.h"

// A thread's name made Claude Code's own title of the conversation: the two records Claude Code's
// own rename appends ("custom-title", "agent-name") go at the end of the session's transcript in
// the workspace, and an idle thread's open tab is closed and opened again, since a tab reads its
// title only when it opens.

namespace td::ai {

// How the title reaches the workspace and the editor: the program's own unless a test hands its own.
struct ClaudeTitleIo {
  std::function<workspace::ExecResult(const std::string& command)> exec = workspace::editor_exec;
  std::function<std::uint16_t()> port = workspace::velk_vscode_port;
};

// The text appended to the transcript (the title record, the agent-name record, each ended by a
// line feed); none when the name or the sid is empty or the sid holds anything but hex digits and
// "-".
std::optional<std::string> claude_title_records(const std::string& sid, const std::string& name);

// {"busy", "reopened", "written"}, or null when the input was refused. Never fails. A tab that was
// closed and did not open again stays closed.
boost::asio::awaitable<nlohmann::json> claude_title_write(ClaudeTitleIo io, base::Clock& clock, std::string sid,
                                                          std::string name, std::string label, bool reopen);

// claude_title_write through the program's reach.
boost::asio::awaitable<nlohmann::json> program_claude_title_write(base::Clock& clock, std::string sid,
                                                                  std::string name, std::string label, bool reopen);

// The title write as a rename reaches it: the program's unless a test hands one that records the
// names.
struct ClaudeTitleWrite {
  std::function<boost::asio::awaitable<nlohmann::json>(base::Clock& clock, std::string sid, std::string name,
                                                       std::string label, bool reopen)>
      write = program_claude_title_write;
};

}  // namespace td::ai
