#pragma once

// The process-wide state the layout API works on: the live layout document the editor page
// publishes, its revision, the channel of records to the connected pages, the window mode the page
// last reported, and the workspace's owner and repository taken from the first API path that names
// them. Created on first use, never persisted here (the saved layout is layout_files.h), never
// reset while the program runs.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"
#include "core/layout/state/event_channel.h"
#include "net/http_message.h"

namespace td::layout {

using nlohmann::json;

// Records the channel keeps for a subscriber that reads late.
inline constexpr std::size_t kEventBacklog = 256;

struct WorkspaceState {
  EventChannel events{kEventBacklog};
  // Held only for a copy, a replacement or a small change in place: never across a wait, a
  // broadcast, a log line or a file.
  std::shared_mutex lock;
  json layout;  // null until the page publishes one or a saved one is restored
};
WorkspaceState& workspace_state();

// The revision of the live document: 1 in a new process, one more with every announced change.
std::uint64_t workspace_rev();
// Moves the revision on by one; the new revision. Only the announcement of a change calls it.
std::uint64_t advance_workspace_rev();

std::string get_window_mode();
void set_window_mode(std::string mode);

// The owner and repository of the first layout API path that named both; empty until then.
struct OwnerRepo {
  std::string owner;
  std::string repo;
};
OwnerRepo owner_repo();
// Records owner and repository from "/api/workspaces/editor/<owner>/<repo>..." once; logs
// "[proxy] Owner/repo set: <owner>/<repo>" when it does.
void extract_owner_repo(std::string_view path);

// Where the process keeps the revision (1 in a new process) and the owner and repository, which the
// functions above read and change.
std::atomic<std::uint64_t>& process_workspace_rev();
base::Guarded<OwnerRepo>& process_owner_repo();

// What follows the first "/current" after "/api/workspaces/editor/" ("" for the layout itself).
std::string workspace_subpath(std::string_view path);

// The calling AI session from "x-velk-caller-session": trimmed, 1 to 80 letters, digits, "-" or
// "_"; anything else is none.
std::optional<std::string> caller_session(const net::Headers& headers);

// Unix milliseconds on `clock` (0 before 1970).
std::uint64_t now_epoch_ms(const base::Clock& clock);

// One query value: "+" is a space, "%XX" a byte, any other "%" stays; bytes that are not UTF-8
// become U+FFFD.
std::string query_decode(std::string_view raw);

}  // namespace td::layout
