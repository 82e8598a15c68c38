#include "core/workspace/exec/command_order.h"

namespace td::workspace {

base::AsyncMutex& command_order() {
  // The program has one workspace machine, so one order its helper commands take turns in.
  static base::AsyncMutex order;
  return order;
}

std::optional<CommandTurn> wait_command_turn(std::stop_token stop) {
  return command_order().lock_blocking(std::move(stop));
}

}  // namespace td::workspace
