#include "control/route_rows.h"

// The workspace machine under its historic container paths.

namespace td::control::routes {

void register_container_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, "Container / Docker (legacy)", {
      {keys::kPostContainerDelete, &kContainer},
      {keys::kPostContainerExec, &kDirectApi,
       "Run a shell command in the workspace.", nullptr,
       {56, "internal", "command string!",
        "Run {command} in the workspace as the work user and answer its output."}, false, {6, " {command}"}},
      {keys::kPostContainerPullImage, &kContainer, {}, nullptr, {}, false, {7, " {image}"}},
      {keys::kPostContainerRestart, &kContainer, "Restart the workspace machine.", nullptr, {}, false, {4}},
      {keys::kPostContainerStart, &kContainer, "Start the workspace machine."},
      {keys::kGetContainerStats, &kContainer, "CPU, memory and disk use of the workspace machine.",
       nullptr, {}, false, {2}},
      {keys::kGetContainerStatus, &kContainer, "Status of the workspace machine.", nullptr, {}, false, {3}},
      {keys::kPostContainerStop, &kContainer, "Stop the workspace machine.", nullptr, {}, false, {5}},
      {keys::kGetContainerDisk, &kContainerReaders, "Disk usage breakdown of the workspace.",
       nullptr, {}, false, {38, ": disk usage breakdown"}},
      {keys::kGetContainerEnv, &kContainerReaders, "The workspace's environment variables (sensitive values masked).",
       nullptr, {}, false, {36, ": list container env vars (masked)"}},
      {keys::kGetContainerLogs, &kContainerReaders, "Tail the workspace's logs (?lines=N).",
       nullptr, {}, false, {35, "?lines=N: tail container logs"}},
      {keys::kGetContainerPorts, &kContainerReaders, "The workspace's published ports and whether they answer.",
       nullptr, {}, false, {37, ": list published ports and accessibility"}},
      {keys::kPostContainerRestartAlias, &kContainer, "Alias for /container-restart.",
       nullptr, {}, false, {39, ": alias for /container-restart"}},
      {keys::kPostImageDelete, &kContainer},
      {keys::kPostVolumeDelete, &kContainer},
  });
}

}  // namespace td::control::routes
