#pragma once

// POST /files/inject: files dropped straight into the workspace's project folder, written as the
// work user. Small files go in one command through the editor's exec route; larger ones (and small
// ones when that route cannot be used) through the root helper with the bytes on standard input.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"
#include "net/http_message.h"

namespace td::control::ui {

inline constexpr std::string_view kProjectDir = "/home/velk/project";
// A decoded file of at most this many bytes travels inside the command text.
inline constexpr std::size_t kInlineLimit = 49'152;

// One path component: not empty, ".", "..", and without "/", "\", ":" or NUL.
bool is_safe_component(std::string_view text);

// The text in single quotes for the shell, a quote inside as '\''.
std::string shell_quote(std::string_view text);

// Writes one file as the work user, a small one through `route` and a larger one through `runner`:
// its full path, or why not.
boost::asio::awaitable<std::expected<std::string, std::string>> write_project_file_as_velk(
    workspace::ManagementRunner& runner, workspace::EditorRoute route, std::string subdir, std::string name,
    std::string bytes);

// The whole request: the answer with its status.
boost::asio::awaitable<net::Response> files_inject(workspace::ManagementRunner& runner, workspace::EditorRoute route,
                                                   nlohmann::json body);

// What the route writes files through: small ones through the editor's exec route (the program's
// own unless a test hands another), larger ones through the root helper's runner. The program
// makes one in entry/.
class FileInjectRoute {
 public:
  struct Boundaries {
    workspace::ManagementRunner& runner;
    // The route a file is written into the workspace by first: entry hands the program's, bound to
    // its extension settings.
    workspace::EditorRoute editor_route{};
  };
  explicit FileInjectRoute(Boundaries boundaries) : boundaries_(std::move(boundaries)) {}
  FileInjectRoute(const FileInjectRoute&) = delete;
  FileInjectRoute& operator=(const FileInjectRoute&) = delete;

  const workspace::EditorRoute& editor_route() const { return boundaries_.editor_route; }
  workspace::ManagementRunner& runner() const { return boundaries_.runner; }

 private:
  Boundaries boundaries_;
};

}  // namespace td::control::ui
