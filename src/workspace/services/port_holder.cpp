#include "workspace/services/port_holder.h"

#include <string>

#include "core/workspace/exec/runtime_exec.h"
#include "workspace/services/scripts.h"
#include "core/workspace/exec/workspace_script.h"

namespace td::workspace {

std::string port_holder_description(uint16_t port) {
  const std::string decimal = std::to_string(port);
  const std::string hex = port_hex(port);
  auto r = dexec_root(expansion_proof(script_with_values(scripts::port_holder(), {{"P", decimal}, {"H", hex}})));
  const std::string line = r ? first_nonempty_line(*r) : std::string();
  if (line.empty() || line == "UNKNOWN") return "an unidentified process";
  return line;
}

}  // namespace td::workspace
