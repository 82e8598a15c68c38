#include "core/layout/shared_ws/builder.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "core/layout/tree/layout_tree.h"

namespace td::layout::shared_ws {
namespace {

// The member's copy, or null when the value has no such member.
json copy_or_null(const json& value, std::string_view name) {
  const json* found = member_of(value, name);
  return found ? *found : json(nullptr);
}

// An object override named exactly by the tab path.
const json* override_for(const json* overrides, const std::string& path) {
  if (!overrides) return nullptr;
  const json* entry = member_of(*overrides, path);
  return entry && entry->is_object() ? entry : nullptr;
}

json placement(const std::string& pane_id, const json& tab) {
  return {{"panelId", pane_id}, {"tabId", text_member(tab, "id").value_or("")}};
}

json args_object(const json& tab) {
  const json* args = member_of(tab, "args");
  return args && args->is_object() ? *args : json::object();
}

// The host part of a URL as a tab name: between the first "://" and the next (or the end), cut
// before its first "/".
std::string url_host_name(const json& tab) {
  const auto url = text_member(tab, "url");
  if (!url) return "Web View";
  const std::size_t scheme = url->find("://");
  if (scheme == std::string::npos) return "Web View";
  std::string_view rest = std::string_view(*url).substr(scheme + 3);
  rest = rest.substr(0, rest.find("://"));
  rest = rest.substr(0, rest.find('/'));
  return rest.empty() ? std::string("Web View") : std::string(rest);
}

std::string default_name(const json& tab) {
  if (auto given = text_member(tab, "displayName"); given && !base::trim_white_space(*given).empty()) return *given;
  const std::string panel = text_member(tab, "panel").value_or("");
  if (panel == "app") {
    const auto app = text_member(tab, "app");
    if (!app) return "App";
    const std::size_t slash = app->rfind('/');
    return slash == std::string::npos ? *app : app->substr(slash + 1);
  }
  if (panel == "wiki") return text_member(tab, "page").value_or("Wiki");
  if (panel == "editor") return "Visual Studio Code";
  if (panel == "webview") return url_host_name(tab);
  if (panel == "terminal") return "Terminal";
  if (panel == "3d-viewer") return "3D Viewer";
  return panel;
}

json layout_tab(std::string id, std::string_view type, json state) {
  return {{"id", std::move(id)}, {"panelType", type}, {"panelState", std::move(state)}};
}

std::size_t wanted_active_index(const json& node) {
  const json* given = member_of(node, "activeTabIndex");
  if (!given) return 0;
  if (given->is_number_unsigned()) return given->get<std::size_t>();
  if (given->is_number_float()) {
    const double value = given->get<double>();
    if (value >= 0 && std::floor(value) == value && value < 1e18) return static_cast<std::size_t>(value);
  }
  return 0;
}

struct BuiltTab {
  json tab;
  std::size_t index;
  std::string path;
};

}  // namespace

std::string Builder::fresh_id() {
  return inputs && inputs->new_id ? inputs->new_id() : new_layout_id();
}

std::optional<json> Builder::build_node(const json& node, const std::string& path) {
  if (text_member(node, "type").value_or("") == "leaf") return build_leaf(node, path);
  std::optional<json> first;
  std::optional<json> second;
  if (const json* side = member_of(node, "first")) first = build_node(*side, path + ".first");
  if (const json* side = member_of(node, "second")) second = build_node(*side, path + ".second");
  if (!first && !second) return std::nullopt;
  if (!first) return second;
  if (!second) return first;
  json split = json::object();
  split["type"] = "split";
  split["id"] = fresh_id();
  const json* direction = member_of(node, "direction");
  split["direction"] = direction ? *direction : json("horizontal");
  const json* ratio = member_of(node, "ratio");
  split["ratio"] = ratio ? *ratio : json(0.5);
  split["first"] = std::move(*first);
  split["second"] = std::move(*second);
  return split;
}

std::optional<json> Builder::build_leaf(const json& node, const std::string& path) {
  static const json kNoTabs = json::array();
  const json* given = member_of(node, "tabs");
  const json& entries = given && given->is_array() ? *given : kNoTabs;
  std::optional<std::size_t> editor_index;
  std::vector<BuiltTab> built;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json& tab = entries[i];
    const std::string panel = text_member(tab, "panel").value_or("");
    if (panel == "editor") {
      if (!editor_index) editor_index = i;
      continue;
    }
    const std::string tab_path = fmt::format("{}.tabs[{}]", path, i);
    if (panel == "3d-viewer" && ++viewer_3d_count >= 2) {
      warnings.push_back(fmt::format("{}: only one 3D editor can be open at a time; the first is kept.", tab_path));
    }
    if (auto made = build_tab(tab, tab_path)) built.push_back({std::move(*made), i, tab_path});
  }

  if (editor_index) {
    json pane = vscode_leaf;
    const std::string pane_id = text_member(pane, "id").value_or("");
    const json* existing = member_of(pane, "tabs");
    json list = existing && existing->is_array() ? *existing : json::array();
    std::string vscode_tab_id;
    if (!list.empty()) {
      const json* chosen = &list.front();
      for (const json& tab : list) {
        if (text_member(tab, "panelType") == std::optional<std::string>(std::string(kVscodePanelType))) {
          chosen = &tab;
          break;
        }
      }
      vscode_tab_id = text_member(*chosen, "id").value_or("");
    }
    for (BuiltTab& tab : built) {
      this->tabs[tab.path] = placement(pane_id, tab.tab);
      list.push_back(std::move(tab.tab));
    }
    pane["tabs"] = std::move(list);
    this->tabs[fmt::format("{}.tabs[{}]", path, *editor_index)] = {{"panelId", pane_id}, {"tabId", vscode_tab_id}};
    return pane;
  }
  if (built.empty()) {
    warnings.push_back(fmt::format("{}: leaf had no tabs the desktop can open; it was dropped.", path));
    return std::nullopt;
  }
  const std::size_t wanted = wanted_active_index(node);
  std::optional<std::size_t> active;
  for (std::size_t at = 0; at < built.size() && !active; ++at) {
    if (built[at].index == wanted) active = at;
  }
  for (std::size_t at = 0; at < built.size() && !active; ++at) {
    if (built[at].index > wanted) active = at;
  }
  const std::string pane_id = fresh_id();
  json list = json::array();
  for (BuiltTab& tab : built) {
    this->tabs[tab.path] = placement(pane_id, tab.tab);
    list.push_back(std::move(tab.tab));
  }
  return json{{"type", "leaf"}, {"id", pane_id}, {"tabs", std::move(list)},
              {"activeTabIndex", active.value_or(built.size() - 1)}};
}

std::optional<json> Builder::build_tab(const json& tab, const std::string& path) {
  const std::string name = default_name(tab);

  if (const json* resolved = override_for(tab_overrides, path)) {
    json state = json::object();
    for (const auto& [key, value] : resolved->items()) {
      if (key != "url" && key != "displayName" && key != "displayIcon") state[key] = value;
    }
    state["url"] = copy_or_null(*resolved, "url");
    state["displayName"] = member_of(*resolved, "displayName") ? (*resolved)["displayName"] : json(name);
    state["displayIcon"] =
        member_of(*resolved, "displayIcon") ? (*resolved)["displayIcon"] : json("mdi:application-outline");
    if (!state.contains("headerHidden")) state["headerHidden"] = true;
    return layout_tab(fresh_id(), kWebviewPanelType, std::move(state));
  }

  if (const json* supplied = override_for(placeholder_overrides, path)) {
    const std::string shown = text_member(*supplied, "displayName").value_or(name + " (not available)");
    const std::optional<std::string> reason = text_member(*supplied, "reason");
    placeholders.push_back(
        {{"path", path}, {"displayName", shown}, {"reason", reason ? json(*reason) : json(nullptr)}});
    json state = {{"url", copy_or_null(*supplied, "url")},
                  {"displayName", shown},
                  {"displayIcon", member_of(*supplied, "displayIcon") ? (*supplied)["displayIcon"]
                                                                  : json("mdi:progress-question")},
                  {"placeholder", true}};
    if (reason) state["placeholderReason"] = *reason;
    return layout_tab(fresh_id(), kWebviewPanelType, std::move(state));
  }

  const std::string panel = text_member(tab, "panel").value_or("");
  const std::string& wiki_base = inputs ? inputs->wiki_base : std::string();
  if (panel == "webview") {
    return layout_tab(fresh_id(), kWebviewPanelType, {{"url", copy_or_null(tab, "url")}, {"displayName", name}});
  }
  if (panel == "wiki") {
    json state = args_object(tab);
    const std::string page = text_member(tab, "page").value_or("");
    state["page"] = page;
    if (page.starts_with("http://") || page.starts_with("https://")) {
      state["url"] = page;
    } else {
      state["url"] = wiki_base + page.substr(std::min(page.find_first_not_of('/'), page.size()));
    }
    state["displayName"] = name;
    return layout_tab(fresh_id(), kWebviewPanelType, std::move(state));
  }
  if (panel == "3d-viewer") {
    json state = args_object(tab);
    state["displayName"] = name;
    return layout_tab(fresh_id(), kViewer3dPanelType, std::move(state));
  }
  if (panel == "app") {
    const std::string app = text_member(tab, "app").value_or("");
    const std::string shown = name + " (not started)";
    const std::string reason = fmt::format(
        "run velk-cli tessaren workspace apply tessaren/workspace.json in the container to install and start {}", app);
    placeholders.push_back({{"path", path}, {"displayName", shown}, {"reason", reason}});
    return layout_tab(fresh_id(), kWebviewPanelType,
                      {{"url", wiki_base + app},
                       {"displayName", shown},
                       {"displayIcon", "mdi:progress-question"},
                       {"placeholder", true},
                       {"placeholderReason", reason},
                       {"app", app}});
  }
  return std::nullopt;
}

std::optional<json> find_vscode_leaf(const json& node) {
  const std::string type = text_member(node, "type").value_or("");
  if (type == "split") {
    if (const json* first = member_of(node, "first")) {
      if (auto found = find_vscode_leaf(*first)) return found;
    }
    if (const json* second = member_of(node, "second")) return find_vscode_leaf(*second);
    return std::nullopt;
  }
  if (type == "leaf") {
    const json* tabs = member_of(node, "tabs");
    if (tabs && tabs->is_array()) {
      for (const json& tab : *tabs) {
        if (text_member(tab, "panelType") == std::optional<std::string>(std::string(kVscodePanelType))) return node;
      }
    }
  }
  return std::nullopt;
}

std::string iso_millis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  if (when < system_clock::time_point{}) when = system_clock::time_point{};
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const auto in_day = floor<milliseconds>(when - day);
  const hh_mm_ss<milliseconds> time{in_day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

ApplyOutput apply(const json& manifest_root, const json& live, const json* tab_overrides,
                  const json* placeholder_overrides, const BuildInputs& inputs) {
  auto fresh = [&] { return inputs.new_id ? inputs.new_id() : new_layout_id(); };
  std::vector<std::string> warnings;
  std::optional<json> vscode;
  if (const json* root = member_of(live, "root")) vscode = find_vscode_leaf(*root);
  if (!vscode) {
    warnings.push_back("The live layout had no Visual Studio Code pane; a fresh one was created.");
    const std::string pane_id = fresh();
    const std::string tab_id = fresh();
    vscode = json{{"type", "leaf"},
                  {"id", pane_id},
                  {"tabs", json::array({layout_tab(tab_id, kVscodePanelType,
                                                   {{"displayName", "VS Code"},
                                                    {"displayIcon", "mdi:microsoft-visual-studio-code"}})})},
                  {"activeTabIndex", 0}};
  }
  const std::string pane_id = text_member(*vscode, "id").value_or("");

  Builder builder;
  builder.warnings = std::move(warnings);
  builder.vscode_leaf = *vscode;
  builder.tab_overrides = tab_overrides;
  builder.placeholder_overrides = placeholder_overrides;
  builder.inputs = &inputs;
  std::optional<json> root = builder.build_node(manifest_root, "root");

  json doc = live.is_object() ? live : json::object();
  doc["root"] = root ? std::move(*root) : std::move(*vscode);
  doc["focusedPanelId"] = pane_id;
  const std::string stamp = iso_millis(inputs.now());
  if (auto meta = doc.find("meta"); meta != doc.end() && meta->is_object()) {
    (*meta)["updatedAt"] = stamp;
  } else {
    doc["meta"] = {{"name", "Desktop Default"}, {"updatedAt", stamp}};
  }
  return ApplyOutput{std::move(doc), pane_id, std::move(builder.tabs), std::move(builder.placeholders),
                     std::move(builder.warnings)};
}

}  // namespace td::layout::shared_ws
