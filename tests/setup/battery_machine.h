#pragma once

// What set-up leaves behind in a healthy workspace, laid into a booted test machine for the
// verification battery: the image's version file, small claude and velk-cli stand-ins (velk-cli
// answers its two questions from files a test may rewrite), the editor page's seed, the
// permission row in the editor settings and the environment exports. The editor extension
// stand-in is the caller's choice.

#include <expected>
#include <string>

#include <fmt/format.h>

#include "base/port_config.h"
#include "workspace/real_machine.h"
#include "workspace/services/environment_refresh.h"

namespace td::setup::testing {

inline constexpr const char* kCliAnswers = "/usr/local/share/velk-cli-standin";
inline constexpr const char* kGolden = "/etc/velk-golden-version";
inline constexpr const char* kWorkbench =
    "/usr/lib/code-server/lib/vscode/out/vs/code/browser/workbench/workbench.html";
inline constexpr const char* kLayout = R"({"root":{"type":"branch","children":[{"type":"leaf","tabs":["Welcome"]}]}})";
inline constexpr const char* kUser = R"({"user": {"login": "ada", "plan": "team"}})";

inline constexpr const char* kVelkCli =
    "#!/bin/sh\n"
    "case \"$*\" in\n"
    "  'ferrin user get') cat /usr/local/share/velk-cli-standin/ferrin ;;\n"
    "  'tessaren workspace get') cat /usr/local/share/velk-cli-standin/workspace ;;\n"
    "esac\n";
inline constexpr const char* kClaude = "#!/bin/sh\necho '2.1.3 (Claude Code)'\n";

// A file written as root with its mode; the text must not hold a line "TD_EOF".
inline std::expected<std::string, std::string> write_root_file(const std::string& path, const std::string& text,
                                                               const char* mode) {
  return workspace::testing::as_root(
      fmt::format("mkdir -p \"$(dirname {0})\" && cat >{0} <<'TD_EOF'\n{1}TD_EOF\nchmod {2} {0}", path, text, mode));
}

// Everything above in place; the first failure's text otherwise. Writing the exports restarts
// code-server when its environment changed: the caller waits for it.
inline std::expected<void, std::string> lay_battery_artefacts() {
  const std::string cli = kCliAnswers;
  for (const auto& [path, text, mode] : {std::tuple<std::string, std::string, const char*>{kGolden, "v28\n", "644"},
                                         {"/usr/local/bin/claude", kClaude, "755"},
                                         {"/usr/local/bin/velk-cli", kVelkCli, "755"},
                                         {cli + "/ferrin", std::string(kUser) + "\n", "644"},
                                         {cli + "/workspace", std::string(kLayout) + "\n", "644"}}) {
    if (auto written = write_root_file(path, text, mode); !written)
      return std::unexpected(path + ": " + written.error());
  }
  if (auto seeded = workspace::testing::as_root(
          fmt::format("grep -q __tdAbSeed {0} || echo '<!-- __tdAbSeed -->' >>{0}", kWorkbench));
      !seeded) {
    return std::unexpected("seed: " + seeded.error());
  }
  if (auto settings = workspace::testing::as_root(
          "install -d -o velk -g velk /home/velk/.local/share/code-server/User && printf '%s\\n' "
          "'{\"claudeCode.allowDangerouslySkipPermissions\": true}' "
          ">/home/velk/.local/share/code-server/User/settings.json && chown velk:velk "
          "/home/velk/.local/share/code-server/User/settings.json");
      !settings) {
    return std::unexpected("settings: " + settings.error());
  }
  const auto exports = workspace::refresh_distro_env(base::PortConfig::load());
  if (!exports || *exports != 4)
    return std::unexpected("exports: " + (exports ? std::to_string(*exports) : exports.error()));
  return {};
}

}  // namespace td::setup::testing
