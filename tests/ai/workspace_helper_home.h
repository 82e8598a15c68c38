#pragma once

// The fake root helper (tests/fixtures/fake-workspace-helper) answering as the workspace's own
// helper does: the command line after "--" or "--exec" runs with HOME at a fixture home, with the
// helper's standard input, output and exit status, optionally as another user (the one the
// stand-in editor extension runs as, so that both leave files the other may remove).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/host_shim.h"

namespace td::ai::testing {

inline std::string helper_runs_in(const std::filesystem::path& home, std::optional<uid_t> user = std::nullopt) {
  const std::string as = user ? fmt::format("setpriv --reuid={0} --regid={0} --clear-groups -- ", *user) : "";
  return fmt::format(
      "while [ \"$#\" -gt 0 ] && [ \"$1\" != -- ] && [ \"$1\" != --exec ]; do shift; done\n"
      "shift\n"
      "export HOME={0}\n"
      "cd \"$HOME\" && exec {1}\"$@\"\n",
      base::shell_quote(home.string()), as);
}

}  // namespace td::ai::testing
