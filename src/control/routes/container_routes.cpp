#include "control/routes/route_rows.h"

// The workspace machine under its historic container paths.

namespace td::control::routes {

void register_container_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Container / Docker (legacy)", {
      {Post, "/container-delete", &kContainer},
      {Post, "/container-exec", &kDirectApi,
       "Run a shell command in the workspace.", nullptr,
       {56, "internal", "command string!",
        "Run {command} in the workspace as the work user and answer its output."}},
      {Post, "/container-pull-image", &kContainer},
      {Post, "/container-restart", &kContainer, "Restart the workspace machine."},
      {Post, "/container-start", &kContainer, "Start the workspace machine."},
      {Get, "/container-stats", &kContainer, "CPU, memory and disk use of the workspace machine."},
      {Get, "/container-status", &kContainer, "Status of the workspace machine."},
      {Post, "/container-stop", &kContainer, "Stop the workspace machine."},
      {Get, "/container/disk", &kContainer, "Disk usage breakdown of the workspace."},
      {Get, "/container/env", &kContainer, "The workspace's environment variables (sensitive values masked)."},
      {Get, "/container/logs", &kContainer, "Tail the workspace's logs (?lines=N)."},
      {Get, "/container/ports", &kContainer, "The workspace's published ports and whether they answer."},
      {Post, "/container/restart", &kContainer, "Alias for /container-restart."},
      {Post, "/image-delete", &kContainer},
      {Post, "/volume-delete", &kContainer},
  });
}

}  // namespace td::control::routes
