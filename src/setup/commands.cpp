#include "setup/setup.h"

namespace td::setup {

Answer answer_command(std::string_view name, const nlohmann::json& args, const shell::AppHandle& app) {
  return commands().get()->answer(name, args, app);
}

}  // namespace td::setup
