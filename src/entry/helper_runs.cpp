#include "entry/helper_runs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "bridge/supervision/supervision.h"
#include "core/desktop/desktop.h"
#include "webview/capture/clipboard_image.h"
#include "workspace/runtime/host_preparation.h"

namespace td::entry {
namespace fs = std::filesystem;

namespace {

// The work folder may be the predictable default in the shared temporary directory: write into
// it only when it is a real folder of ours, and never through a symbolic link.
bool is_own_folder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

void write_record(const fs::path& folder, const char* name, std::string_view content) {
  if (!is_own_folder(folder)) return;
  const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

std::optional<int> clipboard_helper_main(Args args) {
  if (!is_clipboard_run(args)) return std::nullopt;
  if (args.size() > 1 && args[1] == "--clipboard-get") return webview::clipboard_get_main();
  return desktop::clipboard_helper_main(args);
}

std::optional<int> write_helper_main(Args args) {
  if (args.size() < 2 || args[1] != "--write-helper") return std::nullopt;
  if (args.size() < 3 || args[2].empty()) {
    fmt::print(stderr, "usage: {} --write-helper <folder>\n", args[0]);
    return 2;
  }
  auto text = workspace::write_helper_files(args[2]);
  if (!text) {
    fmt::print(stderr, "velk-tessaren --write-helper: {}\n", text.error());
    return 1;
  }
  fmt::print("{}", *text);
  return 0;
}

std::optional<int> maybe_handle_cli(Args args) {
  if (!is_companion_installer_run(args)) return std::nullopt;
  return bridge::run_installer_check(args);
}

HiddenRun run_hidden(const std::string& program, const std::vector<std::string>& args) {
  base::ChildLaunch launch;
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto child = base::Child::spawn(launch);
  if (!child) return {std::nullopt, fmt::format("could not start {}: {}", program, child.error())};
  auto result = child->wait();
  if (!result) return {std::nullopt, fmt::format("could not wait for {}: {}", program, result.error())};
  return {result->exit_code, result->out + result->err};
}

std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

std::int32_t run_wsl_install_helper(std::string_view folder_text, std::optional<std::string_view> installer_text,
                                    const HiddenRunner& runner) {
  const fs::path folder(strip_quotes(folder_text));
  std::error_code ec;
  fs::create_directories(folder, ec);
  write_record(folder, "wsl-install.started", std::to_string(::getpid()));

  std::optional<fs::path> installer;
  if (installer_text) installer = fs::path(strip_quotes(*installer_text));
  const bool run_installer = installer && fs::exists(*installer, ec);

  std::int32_t code = 1;
  std::string output;
  if (!run_installer) {
    const HiddenRun wsl = runner("wsl.exe", {"--install", "--no-distribution", "--web-download"});
    code = wsl.exit_code.value_or(1);
    output = wsl.output;
  } else {
    const HiddenRun msi = runner("msiexec.exe", {"/i", installer->string(), "/qn", "/norestart"});
    output += fmt::format("\n[msi] {} exit {}\n", msi.output, base::debug_form(msi.exit_code));
    const HiddenRun dism = runner("dism.exe", {"/online", "/enable-feature", "/featurename:VirtualMachinePlatform",
                                               "/all", "/norestart"});
    output += fmt::format("[vmp] dism exit {}\n", base::debug_form(dism.exit_code));
    fs::remove(*installer, ec);
  }

  write_record(folder, "wsl-install.out", output);
  write_record(folder, "wsl-install.rc", std::to_string(code));
  return code;
}

}  // namespace td::entry
