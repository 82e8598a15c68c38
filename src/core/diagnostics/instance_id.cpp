#include "core/diagnostics/diagnostics.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

namespace td::diagnostics {

std::string instance_id() {
  // A constant of the process, made once: the id names this run, it is not a time anything waits on.
  static const std::string id = [] {
    // Read directly: a handed clock would serve only the first call of a constant every call shares.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("td-{}-{:x}", ::getpid(), ns > 0 ? static_cast<unsigned long long>(ns) : 0ull);
  }();
  return id;
}

}  // namespace td::diagnostics
