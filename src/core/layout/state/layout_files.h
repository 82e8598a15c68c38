#pragma once

// The saved layout: the live document written to a file per signed-in user shortly after each
// announced change, and read back when the live document is still empty (when the proxy starts,
// and when the layout is asked for before the page published one). While no user id is known
// the file is named after the workspace's owner and repository.
//
//   <config dir>/layouts/user-<id>.json or <owner>__<repo>.json (each part sanitised)
//
// Saving and restoring are best effort: no failure reaches the change or request behind them,
// and a file that cannot be read or is not a layout is left as it is and ignored.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace td::layout {

// ASCII letters, digits, ".", "-" and "_" kept; every other character becomes one "_".
std::string sanitize_file_part(std::string_view text);

// The signed-in user's id from the user cache ("id" of its "user" object, else of its "data"
// object, else of the document): only when APPDATA is set, and only a non-empty text.
std::optional<std::string> layout_user_id();

// The layout file for this user, else for the owner and repository; none when neither is known.
std::optional<std::filesystem::path> layout_file_path(std::string_view owner, std::string_view repo);

// Writes the live document (when it is an object) to its file through "<name>.json.part",
// flushed and renamed into place; the folder is created owner-only. Blocking.
void save_layout_now();

// The next save generation: a save scheduled with it runs only if no later one was scheduled.
std::uint64_t next_layout_save_generation();
// How long after the last change of a burst the layout is saved.
inline constexpr std::chrono::milliseconds kLayoutSaveDelay{800};
// Saves `delay` from now, on the run time, unless a later change scheduled a later save meanwhile.
void schedule_layout_save(std::uint64_t generation, std::chrono::milliseconds delay);

// Makes the saved layout live when the live document is null (a layout the page publishes
// meanwhile wins); leaves the revision as it is. Blocking (reads a file).
void restore_layout_if_empty(std::string_view owner, std::string_view repo);

}  // namespace td::layout
