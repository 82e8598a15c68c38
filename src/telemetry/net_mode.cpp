/*
 * Holds one mode string for the whole process: the setter stores it in lower case, and the getter
 * copies it out under the same mutex.
 */
#include <mutex>

#include "base/text.h"
#include "base/guarded.h"
#include "telemetry/telemetry.h"

namespace td::telemetry {
namespace {

using NetMode = base::Guarded<std::string>;

NetMode& stored() {
  static NetMode value;
  return value;
}

}  // namespace

void set_net_mode(const std::string& mode) {
  std::lock_guard lock(stored().mutex);
  stored().value = base::to_lower(mode);
}

std::string net_mode() {
  std::lock_guard lock(stored().mutex);
  return stored().value;
}

}  // namespace td::telemetry
