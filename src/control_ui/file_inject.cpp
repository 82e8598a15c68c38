#include "control_ui/file_inject.h"

#include <atomic>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/dispatcher.h"
#include "control/route_keys.h"
#include "control_ui/ui_routes.h"
#include "core/workspace/exec/editor_exec.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/command_forms.h"

namespace td::control::ui {
namespace {

using nlohmann::json;

net::Response err(unsigned status, std::string message) {
  return json_status(status, json{{"error", std::move(message)}, {"ok", false}});
}

// Bound to the route install_file_inject_route is handed.
boost::asio::awaitable<DispatchResult> post_files_inject(const FileInjectRoute& route, RouteCall& call) {
  auto read = co_await call.json_body();
  if (!read) co_return std::unexpected(read.error());
  co_return co_await files_inject(route.runner(), route.editor_route(), std::move(*read));
}

}  // namespace

bool is_safe_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

boost::asio::awaitable<std::expected<std::string, std::string>> write_project_file_as_velk(
    workspace::ManagementRunner& runner, workspace::EditorRoute route, std::string subdir, std::string name,
    std::string bytes) {
  const std::string dir = fmt::format("{}/{}", kProjectDir, subdir);
  const std::string path = dir + "/" + name;
  if (bytes.size() <= kInlineLimit) {
    const std::string command = fmt::format("mkdir -p {} && printf %s {} | base64 -d > {}", shell_quote(dir),
                                            shell_quote(base::base64_encode(bytes)), shell_quote(path));
    auto run = [route = std::move(route), command] { return route.run(command, 60); };
    const workspace::RouteResult result = co_await base::post_blocking("files-inject", run);
    if (result.kind == workspace::RouteResult::Kind::output) co_return path;
    if (result.kind == workspace::RouteResult::Kind::failure) co_return std::unexpected(result.text);
  }
  // Larger files, or the exec route cannot be used: the bytes on the command's standard input,
  // never in a command line.
  const std::string command = fmt::format("mkdir -p {} && cat > {}", shell_quote(dir), shell_quote(path));
  workspace::Args args{"-d", std::string(workspace::kMachineName), "-u", "velk", "--exec", "bash", "-c", command};
  auto written = co_await runner.write_through_helper_async(std::move(args), std::move(bytes), std::chrono::seconds(60));
  if (!written) co_return std::unexpected(written.error());
  co_return path;
}

boost::asio::awaitable<net::Response> files_inject(workspace::ManagementRunner& runner, workspace::EditorRoute route,
                                                   json body) {
  std::string subdir = "downloads";
  if (body.is_object() && body.contains("subdir") && body["subdir"].is_string()) subdir = body["subdir"];
  if (!is_safe_component(subdir)) co_return err(400, fmt::format("invalid subdir '{}'", subdir));
  if (!body.is_object() || !body.contains("files") || !body["files"].is_array()) {
    co_return err(400, "missing 'files' array");
  }
  json written = json::array();
  for (const json& file : body["files"]) {
    const std::string name =
        file.is_object() && file.contains("name") && file["name"].is_string() ? file["name"].get<std::string>() : "";
    if (!is_safe_component(name)) co_return err(400, fmt::format("invalid file name '{}'", name));
    const std::string data =
        file.is_object() && file.contains("data") && file["data"].is_string() ? file["data"].get<std::string>() : "";
    auto bytes = base::base64_decode(data);
    if (!bytes) co_return err(400, fmt::format("base64 decode '{}': {}", name, bytes.error()));
    const std::size_t size = bytes->size();
    auto path = co_await write_project_file_as_velk(runner, route, subdir, name, std::move(*bytes));
    if (!path) co_return err(500, fmt::format("write '{}': {}", name, path.error()));
    base::log("[control] /files/inject wrote {} ({} bytes)", *path, size);
    written.push_back({{"name", name}, {"path", *path}, {"size", size}});
  }
  co_return ok_json({{"ok", true}, {"projectDir", kProjectDir}, {"subdir", subdir}, {"written", written}});
}

void install_file_inject_route(const FileInjectRoute& route) {
  install_route_handlers({{keys::kPostFilesInject, bind_route(&post_files_inject, route)}});
}

}  // namespace td::control::ui
