#pragma once

// The installed image stamp: the tag of the golden image the workspace machine was built from,
// kept inside the machine in /etc/velk-tarball-version. Both calls block.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/slot.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::workspace {

inline constexpr std::string_view kStampPath = "/etc/velk-tarball-version";

// The stamp as read and written through the machine's commands, with the retry waits of a write
// on `clock`.
class InstalledVersion {
 public:
  struct Options {
    std::chrono::milliseconds retry_wait{std::chrono::seconds(2)};
  };
  struct Boundaries {
    // Helper-style arguments inside the machine (exec_in_distro).
    std::function<ExecResult(const Args& args, std::stop_token stop)> exec_in_distro;
    // One shell command as root inside the machine (dexec_root).
    std::function<ExecResult(const std::string& command)> dexec_root;
    base::Clock& clock;
  };
  explicit InstalledVersion(Boundaries boundaries);
  InstalledVersion(Boundaries boundaries, Options options);

  // The installed tag; none when the machine did not answer, the command failed, or the file is
  // missing, unreadable or blank.
  std::optional<std::string> read() const;
  // The same read for callers that act on a missing stamp: the tag, none when the machine
  // answered that there is no (readable, non-blank) stamp, or an error when the machine did not
  // answer or the command failed. Only a "none" says anything about the machine.
  std::expected<std::optional<std::string>, std::string> probe() const;
  // Records the tag, up to 4 tries with a wait after each of the first three.
  std::expected<void, std::string> write(std::string_view tag) const;

 private:
  Boundaries boundaries_;
  Options options_;
};

// The workspace's own: program_machine() and the system clock.
InstalledVersion::Boundaries workspace_stamp_boundaries();

// The three calls above on the workspace's own boundaries.
std::optional<std::string> read_installed_version();
std::expected<std::optional<std::string>, std::string> probe_installed_version();
std::expected<void, std::string> write_installed_version(std::string_view tag, InstalledVersion::Options options = {});

}  // namespace td::workspace
