/*
 * Gives the runtime kind its text and the status record its JSON form, with the keys in a fixed
 * order.
 */
#include "workspace/runtime/runtime.h"

namespace td::workspace {

std::string_view runtime_kind_text(RuntimeKind kind) {
  return kind == RuntimeKind::WslDistro ? "WslDistro" : "NspawnHost";
}

nlohmann::ordered_json to_json(const ContainerStatus& s) {
  // A default-constructed JSON value is null, while a present but empty string stays a string, so
  // readers can tell them apart.
  auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["runtime_available"] = s.runtime_available;
  j["workspace_installed"] = s.workspace_installed;
  j["container_exists"] = s.container_exists;
  j["container_running"] = s.container_running;
  j["container_id"] = text(s.container_id);
  j["error"] = text(s.error);
  return j;
}

}  // namespace td::workspace
