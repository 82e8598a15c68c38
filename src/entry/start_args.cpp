#include "entry/start_args.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "entry/environment.h"

namespace td::entry {
namespace {

constexpr std::array<std::string_view, 3> kClipboardSwitches = {"--clipboard-get", "--clipboard-hold",
                                                                "--clipboard-check"};

// Index of the first argument equal to `name`.
std::optional<std::size_t> find_arg(Args args, std::string_view name) {
  const auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end()) return std::nullopt;
  return static_cast<std::size_t>(it - args.begin());
}

}  // namespace

std::vector<std::string> args_from_argv(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

bool has_arg(Args args, std::string_view name) { return find_arg(args, name).has_value(); }

bool is_clipboard_run(Args args) {
  return args.size() > 1 &&
         std::find(kClipboardSwitches.begin(), kClipboardSwitches.end(), args[1]) != kClipboardSwitches.end();
}

bool is_companion_installer_run(Args args) {
  return has_arg(args, "--check-and-upgrade-vb") || has_arg(args, "--check-and-upgrade-vd");
}

bool is_bridge_run(Args args) { return has_arg(args, "--bridge") || has_arg(args, "--bridge-only"); }

std::optional<WslInstallRequest> wsl_install_request(Args args, std::string_view temp_dir) {
  const auto at = find_arg(args, "--wsl-install");
  if (!at) return std::nullopt;
  WslInstallRequest request;
  if (*at + 1 < args.size()) {
    request.folder = args[*at + 1];
  } else {
    request.folder = (std::filesystem::path(temp_dir) / "td-wsl-install").string();
  }
  if (const auto msi = find_arg(args, "--msi"); msi && *msi + 1 < args.size()) {
    request.installer = args[*msi + 1];
  }
  return request;
}

std::string system_temp_dir() {
  const auto tmpdir = env_get("TMPDIR");
  return tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
}

}  // namespace td::entry
