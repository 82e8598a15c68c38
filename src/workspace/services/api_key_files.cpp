/*
 * Writes, refreshes and removes the API key copies inside the workspace machine. Writing goes
 * through ensure_api_key_persistence, which runs one script either with the key on standard input
 * or without a key. The sign-in path calls it when the machine is listed as running, and the
 * sign-out path deletes both files with a command of its own. Both commands print a word at
 * success, and a run without that word is not taken as done.
 */
#include "workspace/services/api_key_files.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/workspace/exec/command_forms.h"
#include "core/workspace/exec/machine_queries.h"
#include "core/workspace/exec/management_command.h"
#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/scripts.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {

std::expected<void, std::string> ensure_api_key_persistence(ManagementRunner& runner,
                                                            const std::optional<std::string>& key) {
  // Stays empty for a missing key and for a blank one: "  " trims to nothing, so the script gets
  // WITH_KEY 0 and no empty key is sent.
  std::optional<std::string> token;
  if (key) {
    std::string_view trimmed = base::trim(*key);
    if (!trimmed.empty()) token = std::string(trimmed);
  }
  const std::string script = script_with_values(scripts::api_key_files(), {{"WITH_KEY", token ? "1" : "0"}});
  base::log("[cmd] $ {}",
            shown_root_exec("<write /home/velk/.velk/api-key + /run/velk/api-key + /etc/tmpfiles.d/velk-api-key.conf>"));

  std::expected<std::string, std::string> out;
  // The script text becomes part of the argument list, so the key must not be filled into it like
  // WITH_KEY.
  if (token) {
    out = runner.run_with_stdin({"-d", std::string(kMachineName), "-u", "root", "--", "bash", "-lc",
                              stdin_keeping_proof(script)},
                             *token, std::chrono::seconds(60));
  } else {
    out = dexec_root(expansion_proof(script));
  }
  if (!out) return std::unexpected(out.error());
  if (out->find("PERSIST_OK") == std::string::npos) {
    return std::unexpected(fmt::format("api-key persistence unexpected output: {}", base::trim(*out)));
  }
  base::log("[machine] api-key persistence ensured (tmpfiles.d boot re-materialization + persistent copy{})",
            token ? " + fresh token written to both layers" : "; no token yet");
  return {};
}

void refresh_api_key_on_login(ManagementRunner& runner, const std::string& key) {
  // An unknown state stops here too, since an empty optional does not equal true.
  if (distro_listed_running() != std::optional<bool>(true)) {
    base::log("[auth] workspace not running, login token propagates on next start");
    return;
  }
  if (auto done = ensure_api_key_persistence(runner, key); !done) {
    base::log("[auth] login token propagation failed (start path will retry): {}", done.error());
  } else {
    base::log("[auth] fresh login token propagated to workspace (both persistence layers)");
  }
}

void clear_api_key_on_logout() {
  if (distro_listed_running() != std::optional<bool>(true)) return;
  // The word is printed after rm has succeeded. With -f a missing file is no error, so a second
  // sign-out also reports the copies as removed.
  auto r = dexec_root("rm -f /run/velk/api-key /home/velk/.velk/api-key && echo CLEARED");
  if (!r) {
    base::log("[auth] logout key clear failed: {}", r.error());
  } else if (r->find("CLEARED") != std::string::npos) {
    base::log("[auth] logout: workspace api-key copies removed");
  } else {
    base::log("[auth] logout key clear unexpected: {}", base::trim(*r));
  }
}

}  // namespace td::workspace
