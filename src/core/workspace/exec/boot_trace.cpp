#include "core/workspace/exec/boot_trace.h"

#include <fstream>
#include <mutex>

#include "base/dirs.h"
#include "base/log.h"
#include "core/workspace/exec/exec_gates.h"

namespace td::workspace {

void trace_boot_exec(std::string_view command) {
  if (!distro_boot_in_progress()) return;
  // The process writes one boot trace file, so one lock keeps its lines whole and in order.
  static std::mutex file_mutex;  // whole lines, in number order
  std::lock_guard lk(file_mutex);
  std::string line = fmt::format("{:03} {}\n", take_boot_trace_number(), base::redact_secrets(command));
  std::ofstream(base::dirs_path_pub("boot-exec-trace.txt"), std::ios::binary | std::ios::app) << line;
}

}  // namespace td::workspace
