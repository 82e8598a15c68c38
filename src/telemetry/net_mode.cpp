#include <mutex>

#include "base/text.h"
#include "telemetry/telemetry.h"

namespace td::telemetry {
namespace {

struct NetMode {
  std::mutex mutex;
  std::string mode;
};

NetMode& stored() {
  static NetMode value;
  return value;
}

}  // namespace

void set_net_mode(const std::string& mode) {
  std::lock_guard lock(stored().mutex);
  stored().mode = base::to_lower(mode);
}

std::string net_mode() {
  std::lock_guard lock(stored().mutex);
  return stored().mode;
}

}  // namespace td::telemetry
