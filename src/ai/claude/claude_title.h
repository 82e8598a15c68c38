#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "core/workspace/exec/editor_exec.h"

// A thread's name made Claude Code's own title of the conversation: the two records Claude Code's
// own rename appends ("custom-title", "agent-name") go at the end of the session's transcript in
// the workspace, and an idle thread's open tab is closed and opened again, since a tab reads its
// title only when it opens.

namespace td::ai {

// How the title reaches the workspace and the editor; a test puts its own here.
struct ClaudeTitleIo {
  std::function<workspace::ExecResult(const std::string& command)> exec = workspace::editor_exec;
  std::function<std::uint16_t()> port;
  // Whether the editor extension can open a Claude session by id (its /health verbs); without
  // that a closed tab would stay closed, so it is not closed.
  std::function<boost::asio::awaitable<bool>()> can_open;
  // Before the one second try of an open that did not answer "ok":true.
  std::chrono::milliseconds open_retry{2'000};
};
base::Slot<ClaudeTitleIo>& claude_title_io();

// The text appended to the transcript (the title record, the agent-name record, each ended by a
// line feed); none when the name or the sid is empty or the sid holds anything but hex digits and
// "-".
std::optional<std::string> claude_title_records(const std::string& sid, const std::string& name);

// {"busy", "reopened", "written"}, or null when the input was refused. Never fails.
boost::asio::awaitable<nlohmann::json> claude_title_write(std::string sid, std::string name, std::string label,
                                                          bool reopen);
// The write as claude_title_write does it; a test records the names here.
struct ClaudeTitleWrite {
  std::function<boost::asio::awaitable<nlohmann::json>(std::string sid, std::string name, std::string label,
                                                       bool reopen)>
      write;
};
base::Slot<ClaudeTitleWrite>& claude_title_writer();

}  // namespace td::ai
