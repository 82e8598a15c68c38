#pragma once

// One-time preparation of the host for the workspace machine: the machine tools, the current root
// helper at its path and a sudoers rule that lets this user run it without a password. The ready
// check is cheap and runs before every machine start; only when it fails is a preparation script
// run once as root through the desktop's administrator prompt. Everything blocks.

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

// One line of progress for the caller's log.
using HostPrepSink = std::function<void(const std::string&)>;

struct HostPrepOptions {
  // Runs "/bin/sh -s -- <values>" as root with the script on standard input.
  std::string privilege_runner = "pkexec";
  std::filesystem::path sudoers_path = "/etc/sudoers.d/velk-tessaren-user";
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

// The preparation script (scripts/host_preparation.sh, whose text is host_prep_script() in
// workspace/scripts.h) is read by root's "/bin/sh -s -- <values>" from standard input; the values
// are the arguments, never part of the text. These are those values, in the script's order. The staged copy is installed only when its SHA-256 is
// helper_sha256.
std::vector<std::string> host_prep_args(std::string_view user, std::string_view staged_helper, std::string_view helper,
                                        std::string_view helper_sha256,
                                        const std::filesystem::path& sudoers_path = HostPrepOptions{}.sudoers_path);

// Checks the host and prepares it when needed. The stop token ends a running preparation (the
// privileged child's process group is ended).
std::expected<void, std::string> ensure_host_ready(const HostPrepSink& sink, const HostPrepOptions& options = {},
                                                   std::stop_token stop = {});

// Forgets that the ready lines were logged (tests).
void reset_host_ready_said();

}  // namespace td::workspace
