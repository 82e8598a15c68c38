#pragma once

// One-time preparation of the host for the workspace machine: the machine tools, the current root
// helper at its path and a sudoers rule that lets this user run it without a password. The ready
// check is cheap and runs before every machine start; only when it fails is a preparation script
// run once as root: through the desktop's administrator prompt, or directly when the program
// already runs as root. Without either, the user is told the one command that writes the helper
// and the script to a folder of theirs (`--write-helper`) and prints the sudo line that installs
// them. Everything blocks.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace td::workspace {

// The helper version this build carries and installs.
std::string expected_helper_version();

// The program's Debian package (scripts/package.sh, packaging/deb/): the program at this path, the
// helper at base::host::kHelperPath, and a sudoers rule that lets the members of this group run it.
inline constexpr std::string_view kPackagedProgram = "/usr/bin/velk-tessaren";
inline constexpr std::string_view kPackageGroup = "velk-tessaren";

// "Velk.Tessaren_<version>-<revision>_<arch>.deb" for this build.
std::string package_file_name();

// The packaged helper (base::host::kHelperPath) when this process is the packaged program (its
// executable is kPackagedProgram); none otherwise.
std::optional<std::string> packaged_helper_path();

// One line of progress for the caller's log.
using HostPrepSink = std::function<void(const std::string&)>;

// Whether this process runs as root (real and effective user 0).
bool process_is_root();

// A name the sudoers rule may carry: from the portable user-name set (letters, digits, ".", "_"
// and "-", not first), at most 32 characters, and not the rule's word "ALL". The name itself is
// always the account of the process's real uid, never one the environment names.
bool sudoers_user_name_ok(std::string_view name);

struct HostPrepOptions {
  // Runs "/bin/sh -s -- <values>" as root with the script on standard input.
  std::string privilege_runner = "pkexec";
  // Already root: the script runs directly, without the prompt. As root, and without a scratch
  // host (below), only the installed helper path is prepared, never a path TESSAREN_WSL_HELPER
  // names, and the rule goes to `sudoers_path`.
  bool as_root = process_is_root();
  std::filesystem::path sudoers_path = "/etc/sudoers.d/velk-tessaren-user";
  // Installed from the package, the helper the package brought (with its rule): when that is the
  // helper in force, one the user may not run or of another version is the package's to mend,
  // never a prompt's (it would write over the package's files). None outside the package.
  std::optional<std::string> packaged_helper = packaged_helper_path();
  // Between the "waiting for you to approve" lines.
  std::chrono::milliseconds prompt_tick{std::chrono::seconds(20)};
};

// The installed helper's `--helper-version` answer through `sudo -n`, trimmed; none when it could
// not be run or did not exit 0.
std::optional<std::string> installed_helper_version();

// Whether the host's shell finds the command.
bool have(std::string_view name);

// The helper path in force (TESSAREN_WSL_HELPER, the installed or the legacy path).
std::string helper_path();

// The preparation script (runtime/scripts/host_preparation.sh, whose text is host_prep_script() in
// workspace/runtime/scripts.h) is read by root's "/bin/sh -s -- <values>" from standard input; the values
// are the arguments, never part of the text. These are those values, in the script's order. The staged copy is installed only when its SHA-256 is
// helper_sha256.
std::vector<std::string> host_prep_args(std::string_view user, std::string_view staged_helper, std::string_view helper,
                                        std::string_view helper_sha256,
                                        const std::filesystem::path& sudoers_path = HostPrepOptions{}.sudoers_path);

// A scratch host for tests of the direct preparation as root: TESSAREN_SCRATCH_HOST names a folder
// that stands in for the host's system folders, the rule going to "etc/sudoers.d/" inside it and the
// helper path (TESSAREN_WSL_HELPER) having to lie inside it. Honoured only for root not started
// through sudo or pkexec, and only for a canonical absolute folder below a top-level one, root's own,
// writable by nobody else, holding the marker file ".tessaren-scratch-host". None when unset; an
// error (and no preparation) when set but not such a folder.
std::expected<std::optional<std::filesystem::path>, std::string> scratch_host();

// The command a user without root and without pkexec runs: this program with `--write-helper` and
// a folder of the user's configuration, both quoted for a POSIX shell.
std::string write_helper_command();

// What `--write-helper <dir>` does: writes the helper this build carries ("tessaren-workspace") and
// the preparation script ("host-preparation.sh") into the folder (made private when missing; never
// through a symbolic link or into someone else's folder) and answers the text to print, which ends
// with the one sudo command that runs the same preparation with the written copy. The script
// installs that copy only when its SHA-256 is the one in the command.
std::expected<std::string, std::string> write_helper_files(const std::filesystem::path& dir);

// Checks the host and prepares it when needed. The stop token ends a running preparation (the
// privileged child's process group is ended).
std::expected<void, std::string> ensure_host_ready(const HostPrepSink& sink, const HostPrepOptions& options = {},
                                                   std::stop_token stop = {});

// Forgets that the ready lines were logged (tests).
void reset_host_ready_said();

}  // namespace td::workspace
