#pragma once

// The test image's editor extension stand-in, started in a booted test machine so that it answers
// as the real extension does: compact JSON (Node writes it so), with its working files in the
// home the caller picks.

#include <expected>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "battery_machine.h"
#include "core/workspace/exec/extension_http.h"
#include "core/workspace/exec/extension_settings.h"
#include "workspace/real_machine.h"

namespace td::setup::testing {

inline constexpr const char* kStandinDir = "/usr/local/lib/velk-standins/editor-extension";

// `detached`: the stand-in answers as an instance whose extension host has gone.
inline std::string standin_run_file(std::string_view home, bool detached = false) {
  return fmt::format(
      "#!/bin/sh\n"
      "exec python3 -c 'import functools, json, runpy, sys\n"
      "json.dumps = functools.partial(json.dumps, separators=(\",\", \":\"))\n"
      "sys.argv = [\"velk_vscode_standin.py\"] + sys.argv[1:]\n"
      "runpy.run_path(\"{0}/velk_vscode_standin.py\", run_name=\"__main__\")' "
      "--port 8821 --home {1} --log /tmp/velk-standin.log{2}\n",
      kStandinDir, home, detached ? " --detached" : "");
}

// Rewrites the stand-in's unit to run as above and restarts it; returns once its control API
// answers as told (attached or detached), or why not. Asked from the host through the extension
// client, which answers only for a listener inside the machine: the machine shares the host's
// network, and a curl inside it would take any program's answer on that port for the stand-in's.
inline std::expected<void, std::string> start_extension_standin(std::string_view home, bool detached = false) {
  if (auto written = write_root_file(std::string(kStandinDir) + "/run", standin_run_file(home, detached), "755");
      !written)
    return std::unexpected("run file: " + written.error());
  if (auto restarted = workspace::testing::as_root("systemctl restart velk-vscode-standin.service"); !restarted)
    return std::unexpected("restart: " + restarted.error());
  const std::string wanted = detached ? "\"detached\":true" : "\"detached\":false";
  std::string health = "(no answer)";
  for (int i = 0; i < 80 && health.find(wanted) == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto peers = workspace::extension_settings().get()->peers;
    auto answer = workspace::extension_exchange(
        *peers, {.method = "GET", .port = 8821, .path = "/health", .total_limit = std::chrono::seconds(2)});
    health = answer ? answer->body : answer.error().text;
  }
  if (health.find(wanted) == std::string::npos) return std::unexpected("the stand-in's health said: " + health);
  return {};
}

}  // namespace td::setup::testing
