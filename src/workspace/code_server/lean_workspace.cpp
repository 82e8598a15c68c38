#include "workspace/code_server/lean_workspace.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "base/text.h"
#include "workspace/code_server/scripts.h"
#include "workspace/image/image_source.h"
#include "core/workspace/exec/runtime_exec.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {

void ensure_lean_workspace() {
  const std::string command =
      fmt::format("echo {} | base64 -d | python3 -", base::base64_encode(scripts::lean_settings()));
  auto first = dexec(command);
  auto result = first;
  if (!first || first->find("lean:") == std::string::npos) {
    base::log("[lean] editor exec route gave no answer ({}); retrying through wsl.exe",
              first ? fmt::format("Ok({})", base::debug_form(*first)) : fmt::format("Err({})", base::debug_form(first.error())));
    result = exec_in_distro({"-u", "velk", "--", "bash", "-lc", command});
  }
  if (!result) {
    base::log("[lean] editor settings not checked (non-fatal): {}", result.error());
  } else {
    base::log("[lean] editor settings: {}", base::trim(*result));
  }
}


}  // namespace td::workspace
