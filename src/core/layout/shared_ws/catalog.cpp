#include "core/layout/shared_ws/catalog.h"

#include "core/layout/shared_ws/builder.h"

namespace td::layout::shared_ws {

nlohmann::json catalog() {
  using nlohmann::json;
  auto panel = [](json id, const char* name, const char* title) {
    return json{{"id", std::move(id)}, {"name", name}, {"title", title}};
  };
  auto missing = [&](const char* name, const char* title, const char* note) {
    json entry = panel(nullptr, name, title);
    entry["note"] = note;
    return entry;
  };
  auto shown = [](const char* category, const char* icon, std::string_view id, const char* title) {
    return json{{"categories", json::array({category})}, {"icon", icon}, {"id", id}, {"title", title}};
  };
  return {
      {"all", json::array({shown("editor", "mdi:microsoft-visual-studio-code", kVscodePanelType, "Visual Studio Code"),
                           shown("web", "mdi:web", kWebviewPanelType, "Web View"),
                           shown("web", "mdi:open-in-new", "velk/a1b2c3d4-0032-4000-a000-000000000032",
                                 "External Web View"),
                           shown("ai", "mdi:robot-outline", "velk/a1b2c3d4-0033-4000-a000-000000000033", "AI Threads")})},
      {"capabilities", json::array({"catalog", "apply", "shared-workspaces"})},
      {"desktop", true},
      {"panels",
       json::array({panel(kVscodePanelType, "editor", "Visual Studio Code"),
                    panel(kWebviewPanelType, "webview", "Web View"), panel(kWebviewPanelType, "app", "Web View"),
                    missing("3d-viewer", "3D Editor V2",
                            "no 3D panel on Tessaren Desktop; a 3d-viewer tab opens as a placeholder"),
                    missing("wiki", "Wiki", "no wiki panel on Tessaren Desktop; a wiki tab opens as a Web View placeholder"),
                    missing("terminal", "Terminal", "no standalone panel; the VS Code panel hosts the terminal")})},
  };
}

}  // namespace td::layout::shared_ws
