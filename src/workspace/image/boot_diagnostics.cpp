/*
 * Words the two reports about a booted machine: its image tag against the expected one, and a
 * tally of its boot journal. The first runs a command through the runner and writes to the line
 * sink; the second only parses the text it is given and returns the line, so the caller decides
 * where it goes.
 */
#include "workspace/image/boot_diagnostics.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/management_command.h"

namespace td::workspace {
namespace {

using base::trim;

// Matched anywhere in a journal line, because a timestamp and other text may come before them.
constexpr std::string_view kStarted = "systemd[1]: Started ";
constexpr std::string_view kFailed = "systemd[1]: Failed to start ";

}  // namespace

void log_golden_versions(ManagementRunner& runner, const BootLineSink& line) {
  const std::string expected = tarball_version();
  auto read = runner.run({"-d", std::string(kMachineName), "-u", "velk", "--", "cat", "/etc/velk-golden-version"});
  // A failed command of any kind ends up as "(absent)", which also stops the comparison below.
  const std::string golden = read ? std::string(trim(*read)) : std::string("(absent)");
  line(fmt::format("  workspace image: {} (this Tessaren expects {})", golden, expected));
  if (golden == "(absent)") return;
  // The image's currency is asked first: a tag may differ from the expected one and still be
  // current, which earns a note and not a warning.
  if (!image_is_current(golden)) {
    line(fmt::format("  ⚠ the workspace runs image '{}' but this Tessaren expects '{}': the install or update did not finish",
                     golden, expected));
  } else if (golden != expected) {
    line(fmt::format("  image {} is still current; {} is used for new installs", golden, expected));
  }
}

std::string boot_log_summary(std::string_view journal) {
  size_t started = 0;
  std::vector<std::string> failed;
  size_t start = 0;
  while (start < journal.size()) {
    size_t nl = journal.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // ends the loop.
    if (nl == std::string_view::npos) nl = journal.size();
    std::string_view text = journal.substr(start, nl - start);
    start = nl + 1;
    // Counts matching lines, not distinct services, so a unit started twice adds two.
    if (text.find(kStarted) != std::string_view::npos) ++started;
    auto at = text.find(kFailed);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + kFailed.size());
    // If the message occurs twice in one line, only the first name is kept.
    if (auto next = rest.find(kFailed); next != std::string_view::npos) rest = rest.substr(0, next);
    // Cuts the description off: "foo.service - Foo Daemon." becomes "foo.service". Without the
    // separator only the trailing dots go.
    if (auto sep = rest.find(" - "); sep != std::string_view::npos) rest = rest.substr(0, sep);
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
    failed.emplace_back(trim(rest));
  }
  // Sorting puts repeats side by side for unique, so a service that failed several times is named
  // once.
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  if (!failed.empty()) {
    return fmt::format("  ⚠ the workspace's own Linux started {} services; these did not start: {} (its boot log is below)",
                       started, fmt::join(failed, ", "));
  }
  return fmt::format(
      "  ✓ the workspace's own Linux started {} services, none failed (its boot log is below; developer warnings in it "
      "are about the image, not this computer)",
      started);
}

}  // namespace td::workspace
