#pragma once

// What the management-command runner and the machine queries use of parts that are built later:
// the editor's exec route, code-server's liveness, the service-environment re-stamp and the
// installed image stamp. Each is a replaceable function whose default says "not available in
// this build" in the callee's own result shape; the real implementation installs itself with
// set_workspace_services when it lands, and tests install stand-ins.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace td::workspace {

// The editor exec route's answer: the command's output, its failure, or that the route is not
// usable now (the caller may then fall back to the root helper).
struct RouteResult {
  enum class Kind { output, failure, unusable };
  enum class Unusable { unanswered, refused, capped };
  Kind kind = Kind::unusable;
  std::string text;  // output or failure text; for unusable, a note for logs
  Unusable reason = Unusable::unanswered;
  // The extension kept only the first 64,000 bytes of a stream: the command ran once, and its
  // output (marked as cut short) is all there is. Never a reason to run it again elsewhere.
  bool truncated = false;

  static RouteResult output(std::string text) { return {Kind::output, std::move(text), Unusable::unanswered, false}; }
  static RouteResult failure(std::string text) { return {Kind::failure, std::move(text), Unusable::unanswered, false}; }
  static RouteResult unusable(Unusable why, std::string note = {}) {
    return {Kind::unusable, std::move(note), why, false};
  }
};

struct WorkspaceServices {
  // Runs a shell command line through the editor's exec route with a limit in seconds.
  std::function<RouteResult(const std::string& command, uint64_t limit_secs)> container_exec_r;
  // Whether code-server gives any HTTP answer on /healthz within 2 s.
  std::function<bool()> code_server_http_alive;
  // Whether code-server runs in the workspace.
  std::function<std::expected<bool, std::string>()> code_server_alive;
  // Re-stamps the workspace's service environment; the number of variables written.
  std::function<std::expected<uint32_t, std::string>()> refresh_distro_env;
  // The installed image stamp, none when there is none.
  std::function<std::optional<std::string>()> read_installed_version;
};

// The defaults: the editor route is the real client (editor_exec.h) and the HTTP probe the real
// one against the code-server port; code-server liveness, the re-stamp and the image stamp are
// "not available in this build".
WorkspaceServices default_workspace_services();
// A copy of the installed table.
WorkspaceServices workspace_services();
// Installs a table; members left empty keep the current ones.
void set_workspace_services(WorkspaceServices services);
void reset_workspace_services();

}  // namespace td::workspace
