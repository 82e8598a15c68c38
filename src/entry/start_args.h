#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How the process arguments decide what kind of run this is. `args` is always the whole argument
// vector, the program's path first. Each argument is compared as a whole.
namespace td::entry {

using Args = std::span<const std::string>;

std::vector<std::string> args_from_argv(int argc, char** argv);

// Whether any argument (the program's path included) equals `name`.
bool has_arg(Args args, std::string_view name);

// The clipboard switches count only as the first argument after the program's path.
bool is_clipboard_run(Args args);

// `--check-and-upgrade-vb` or `--check-and-upgrade-vd` anywhere.
bool is_companion_installer_run(Args args);

// `--bridge` or `--bridge-only` anywhere.
bool is_bridge_run(Args args);

struct WslInstallRequest {
  std::string folder;
  std::optional<std::string> installer;

  bool operator==(const WslInstallRequest&) const = default;
};

// When `--wsl-install` occurs: the folder is the argument right after it, whatever it is, else
// "td-wsl-install" in `temp_dir`; the installer is the argument right after the first `--msi`,
// unless `--msi` is missing or last.
std::optional<WslInstallRequest> wsl_install_request(Args args, std::string_view temp_dir);

// The system's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string system_temp_dir();

}  // namespace td::entry
