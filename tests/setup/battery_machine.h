#pragma once

// What set-up leaves behind in a healthy workspace, laid into a booted test machine for the
// verification battery: the image's version file, small claude and velk-cli stand-ins (velk-cli
// answers its two questions from files a test may rewrite), the editor page's seed, the
// permission row in the editor settings and the environment exports. The editor extension
// stand-in is the caller's choice. And the battery's ten lines on such a workspace.

#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/port_config.h"
#include "workspace/image/image_source.h"
#include "workspace/network/environment_refresh.h"
#include "workspace/real_machine.h"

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

// Everything above but the exports in place (what the workspace image and the user's own tools
// bring; set-up itself writes the exports); the first failure's text otherwise.
inline std::expected<void, std::string> lay_image_artefacts() {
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
  return {};
}

// Everything above in place; the first failure's text otherwise. Writing the exports restarts
// code-server when its environment changed: the caller waits for it.
inline std::expected<void, std::string> lay_battery_artefacts() {
  if (auto laid = lay_image_artefacts(); !laid) return laid;
  const auto exports = workspace::refresh_distro_env(base::PortConfig::load());
  if (!exports || *exports != 4)
    return std::unexpected("exports: " + (exports ? std::to_string(*exports) : exports.error()));
  return {};
}

// verify-setup's whole output on a workspace with everything above and the relay and editor
// extension stand-ins answering.
inline std::vector<std::string> healthy_battery_lines() {
  return {
      "Final end-to-end verification: re-checking every real artifact (independent of what each step reported)...",
      fmt::format("  ✓ machine-exec+golden: execs=true golden='v28' (current from v27; pin {})",
                  workspace::tarball_version()),
      fmt::format("  ✓ code-server: http :{}", base::PortConfig::load().code_server),
      "  ✓ :8821-editor-api: extension control API",
      std::string("  ✓ velk-cli-ferrin: ") + kUser,
      "  ✓ claude-cli: 2.1.3 (Claude Code)",
      "  ✓ workspace-env: 4/4 exports in ~/.bashrc",
      "  ✓ relay: velk-bridge-cli relay :8766",
      "  ✓ workbench-seed: trusted-domains + activity-bar seed (baked)",
      "  ✓ bypass-row: claudeCode.allowDangerouslySkipPermissions true (bootstrap-owned)",
      std::string("  ✓ workspace-synced: ") + std::string(kLayout).substr(0, 40),
      "  ✓ ALL artifacts verified, setup is genuinely complete.",
  };
}

}  // namespace td::setup::testing
