#pragma once

// What the layout API's tests over loopback share: the API's path for the default owner and
// repository, the VS Code panel type, the shell page's Origin line, and a tab as the editor page
// publishes one.

#include <string>

#include <nlohmann/json.hpp>

namespace td::test {

inline const std::string kLayoutApi = "/api/workspaces/editor/user/workspace/current";
inline const std::string kVscodeType = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";
inline const std::string kShellOriginLine = "Origin: tessaren-app://localhost\r\n";

inline nlohmann::json layout_tab(const std::string& id, const std::string& name, const std::string& type = "web") {
  return {{"id", id}, {"panelType", type}, {"panelState", {{"displayName", name}}}};
}

// VS Code's pane "vs" on the left, "right" with the given tabs (focused), under the split "s0".
inline nlohmann::json two_pane_layout(nlohmann::json right_tabs) {
  using nlohmann::json;
  return {{"focusedPanelId", "right"},
          {"root", {{"type", "split"}, {"id", "s0"}, {"direction", "horizontal"}, {"ratio", 0.5},
                    {"first", {{"type", "leaf"}, {"id", "vs"}, {"activeTabIndex", 0},
                               {"tabs", json::array({layout_tab("code", "VS Code", kVscodeType)})}}},
                    {"second", {{"type", "leaf"}, {"id", "right"}, {"activeTabIndex", 0}, {"tabs", std::move(right_tabs)}}}}}};
}

}  // namespace td::test
