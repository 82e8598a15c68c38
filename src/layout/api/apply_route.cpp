#include <mutex>

#include <fmt/format.h>

#include "ai/wiki/wiki_access.h"
#include "base/log.h"
#include "base/tasks.h"
#include "layout/api/bridges.h"
#include "layout/api/page_bridge.h"
#include "core/layout/shared_ws/builder.h"
#include "core/layout/shared_ws/manifest.h"
#include "core/layout/state/event_stream.h"
#include "core/layout/state/live_state.h"
#include "core/layout/tree/layout_tree.h"

// POST .../current/apply: a shared workspace's manifest replaces the live layout. Every check
// comes before the layout is touched, in a fixed order, and a refusal changes nothing.

namespace td::layout {
namespace {

using nlohmann::json;

ApiAnswer refused(unsigned status, std::string error) { return json_answer(status, {{"error", std::move(error)}}); }

// The refusal of a "tabs" or "placeholders" map, or none.
std::optional<ApiAnswer> check_map(const json& body, const char* name) {
  const json* map = member_of(body, name);
  if (!map) return std::nullopt;
  if (!map->is_object()) return refused(400, fmt::format("{} must be an object keyed by tab path", name));
  for (const auto& [key, value] : map->items()) {  // keys in sorted order
    if (!is_tab_path(key)) {
      return refused(400, fmt::format("{}: \"{}\" is not a tab path (expected e.g. root.second.tabs[0])", name, key));
    }
    const json* url = member_of(value, "url");
    if (!url || !url->is_string()) return refused(400, fmt::format("{}: \"{}\" needs a url", name, key));
  }
  return std::nullopt;
}

}  // namespace

bool is_tab_path(std::string_view key) {
  if (!key.starts_with("root")) return false;
  key.remove_prefix(4);
  for (;;) {
    if (key.starts_with(".first")) {
      key.remove_prefix(6);
    } else if (key.starts_with(".second")) {
      key.remove_prefix(7);
    } else {
      break;
    }
  }
  if (!key.starts_with(".tabs[") || !key.ends_with(']')) return false;
  std::string_view index = key.substr(6, key.size() - 7);
  if (index.starts_with('+')) index.remove_prefix(1);
  if (index.empty()) return false;
  std::uint64_t value = 0;
  for (char c : index) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

boost::asio::awaitable<ApiAnswer> apply_route(RouteContext& context) {
  if (!context.body) co_return refused(400, "Invalid JSON body");
  const json& body = *context.body;
  if (const json* mode = member_of(body, "mode"); mode && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    if (text == "merge") {
      co_return refused(501, "mode \"merge\" is not supported yet; use \"replace\" (velk-cli tessaren workspace apply "
                             "merges through the granular routes)");
    }
    if (text != "replace") co_return refused(400, "mode must be \"replace\"");
  }
  const json* manifest = member_of(body, "workspace");
  if (!manifest) {
    co_return json_answer(400, {{"error", "Missing required field: workspace"},
                                {"code", shared_ws::kWorkspaceInvalid},
                                {"errors", json::array({"workspace is required"})}});
  }
  auto checked = shared_ws::validate(*manifest);
  if (auto* refusal = std::get_if<shared_ws::ManifestRefusal>(&checked)) {
    co_return json_answer(400, {{"error", fmt::format("Shared workspace is not valid ({})", refusal->code)},
                                {"code", refusal->code},
                                {"errors", refusal->errors}});
  }
  const shared_ws::Validated& valid = std::get<shared_ws::Validated>(checked);
  for (const char* name : {"tabs", "placeholders"}) {
    if (auto refusal = check_map(body, name)) co_return std::move(*refusal);
  }
  if (!has_browser_session()) {
    co_return refused(409, "No browser is connected to this workspace; open Tessaren's editor first");
  }

  auto read_base = [] { return ai::wiki_settings().base + "/"; };
  shared_ws::BuildInputs inputs;
  inputs.now = [&clock = *context.clock] { return clock.wall_now(); };
  inputs.wiki_base = co_await base::post_blocking("wiki base", std::move(read_base));
  shared_ws::ApplyOutput output;
  {
    WorkspaceState& state = workspace_state();
    std::unique_lock lock(state.lock);
    if (!state.layout.is_object() || !state.layout.contains("root")) {
      lock.unlock();
      co_return refused(409, "The editor has not published its layout yet; try again in a moment");
    }
    output = shared_ws::apply(valid.root, state.layout, member_of(body, "tabs"), member_of(body, "placeholders"), inputs);
    state.layout = output.layout;
  }
  const std::uint64_t rev = advance_workspace_rev();
  announce_workspace_updated(rev, std::nullopt, context.save_delay);
  base::log("[workspace] apply '{}': {} tab(s), {} placeholder(s), {} warning(s), rev {}", valid.name,
            output.tabs.size(), output.placeholders.size(), output.warnings.size(), rev);
  const json* root = member_of(output.layout, "root");
  co_return ok_answer({{"applied", true},
                       {"name", valid.name},
                       {"root", root ? *root : json(nullptr)},
                       {"editorPanelId", output.editor_panel_id},
                       {"tabs", std::move(output.tabs)},
                       {"placeholders", std::move(output.placeholders)},
                       {"warnings", std::move(output.warnings)},
                       {"rev", rev}});
}

}  // namespace td::layout
