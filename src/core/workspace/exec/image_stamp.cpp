#include "core/workspace/exec/image_stamp.h"

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/text.h"
#include "core/workspace/exec/runtime_exec.h"

namespace td::workspace {

namespace {

constexpr std::string_view kMissing = "__MISSING__";
constexpr int kWriteTries = 4;

using base::trim;

// Tags are fixed texts of this build; anything else would change the command.
bool plain_tag(std::string_view tag) {
  if (tag.empty()) return false;
  for (char c : tag) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

InstalledVersion::InstalledVersion(Boundaries boundaries) : InstalledVersion(std::move(boundaries), Options{}) {}

InstalledVersion::InstalledVersion(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

InstalledVersion::Boundaries workspace_stamp_boundaries() {
  return {
      .exec_in_distro = [](const Args& args,
                           std::stop_token stop) { return program_machine().exec_in_distro(args, std::move(stop)); },
      .dexec_root = [](const std::string& command) { return program_machine().dexec_root(command); },
      .clock = base::system_clock(),
  };
}

std::expected<std::optional<std::string>, std::string> InstalledVersion::probe() const {
  auto out = boundaries_.exec_in_distro(
      {"bash", "-lc", fmt::format("test -r {0} && cat {0} || echo {1}", kStampPath, kMissing)}, {});
  if (!out) return std::unexpected(out.error());
  std::string_view text = trim(*out);
  if (text.empty() || text == kMissing) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

std::optional<std::string> InstalledVersion::read() const { return probe().value_or(std::nullopt); }

std::expected<void, std::string> InstalledVersion::write(std::string_view tag) const {
  if (!plain_tag(tag)) {
    return std::unexpected(fmt::format("write {} refused: the image tag {} is not a plain tag", kStampPath, base::debug_form(tag)));
  }
  std::string command = fmt::format("echo {} > {}", tag, kStampPath);
  std::string last_error;
  for (int attempt = 1; attempt <= kWriteTries; ++attempt) {
    auto done = boundaries_.dexec_root(command);
    if (done) return {};
    last_error = done.error();
    if (attempt < kWriteTries) boundaries_.clock.block_for(options_.retry_wait);
  }
  return std::unexpected(fmt::format("write {} failed after {} tries: {}", kStampPath, kWriteTries, last_error));
}

std::optional<std::string> read_installed_version() { return InstalledVersion(workspace_stamp_boundaries()).read(); }

std::expected<std::optional<std::string>, std::string> probe_installed_version() {
  return InstalledVersion(workspace_stamp_boundaries()).probe();
}

std::expected<void, std::string> write_installed_version(std::string_view tag, InstalledVersion::Options options) {
  return InstalledVersion(workspace_stamp_boundaries(), options).write(tag);
}

}  // namespace td::workspace
