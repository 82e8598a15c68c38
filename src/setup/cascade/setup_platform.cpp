#include "setup/cascade/setup_platform.h"

#include <cstdlib>
#include <filesystem>

#include "base/dirs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "workspace/image/image_source.h"

namespace td::setup {

std::optional<std::string> unsupported_cpu_arch() {
  if (workspace::host_is_arm64()) return std::nullopt;
  const char* wow = std::getenv("PROCESSOR_ARCHITEW6432");
  const char* plain = std::getenv("PROCESSOR_ARCHITECTURE");
  std::string_view chosen = wow != nullptr && !base::trim_white_space(wow).empty() ? wow : (plain ? plain : "");
  std::string arch(base::trim_white_space(chosen));
  if (arch.empty()) return std::nullopt;
  for (char& c : arch) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (arch == "X64" || arch == "AMD64") return std::nullopt;
  return arch;
}

bool escalate_wsl_wedge_reboot(const shell::AppHandle&, std::string_view, const LineSink& sink,
                               std::string_view reason) {
  base::log("[wsl-wedge] linux: not offering a restart ({})", base::utf8_prefix(reason, 160));
  if (sink) {
    sink("  ⚠ The workspace step has been quiet for a while. No restart is needed on Linux; setup keeps waiting, and "
         "Retry starts the step again.");
  }
  return false;
}

void browser_notify(const shell::AppHandle& app, std::string_view title, std::string_view body,
                    bool require_interaction) {
  if (!app) return;
  app->emit("td-browser-notify",
            {{"body", body}, {"requireInteraction", require_interaction}, {"tag", "tessaren-setup"}, {"title", title}});
}

bool virtualization_repair_tried() {
  std::error_code ec;
  return std::filesystem::exists(base::dirs_path_pub("virt-repair-tried.txt"), ec);
}

}  // namespace td::setup
