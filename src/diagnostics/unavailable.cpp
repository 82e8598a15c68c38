#include "diagnostics/diagnostics.h"

#include <mutex>

#include "base/log.h"
#include "base/module_info.h"

// Runtime identity is not part of this build: nothing is published, which the caller takes as
// "not accepted"; it is said once.

namespace td::diagnostics {

bool publish_runtime_identity(const std::string&) {
  static std::once_flag once;
  std::call_once(once, [] { base::log("[identity] publishing the runtime identity: {}", base::kNotAvailable); });
  return false;
}

}  // namespace td::diagnostics
