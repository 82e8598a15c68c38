#pragma once

// Building a shared workspace's manifest (manifest.h) into a layout of the live layout's own form
// (core/layout/tree/layout_tree.h), and applying it: the manifest's tree replaces the live tree whole,
// except that the live VS Code pane, with its id and its tabs, takes the place of the manifest's
// editor pane. Every manifest tab becomes a tab this desktop can show, a placeholder tab that says
// why the real thing is missing, or is left out; the builder records where each tab landed, the
// placeholders and what it did not honour. Nothing here fails: a member of the wrong JSON kind
// counts as missing.
//
// Pure functions over their inputs: the caller holds the live layout's write lock from before it
// reads the live document until it installs the new one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::layout::shared_ws {

using nlohmann::json;

inline constexpr std::string_view kVscodePanelType = "velk/a1b2c3d4-eeee-4000-a000-00000000000e";
inline constexpr std::string_view kWebviewPanelType = "velk/a1b2c3d4-0031-4000-a000-000000000031";
inline constexpr std::string_view kViewer3dPanelType = "velk/a1b2c3d4-1111-4000-a000-000000000002";

// What a build draws from outside: fresh ids (random version-4 UUIDs), the clock of the
// document's "meta.updatedAt", and the wiki's base address (ending in "/") that wiki and app tabs
// open under.
struct BuildInputs {
  std::function<std::string()> new_id;  // empty: random UUIDs
  std::function<std::chrono::system_clock::time_point()> now;  // the wall clock of the stamp
  std::string wiki_base;
};

struct Builder {
  std::vector<json> placeholders;  // {"displayName", "path", "reason"} in build order
  std::vector<std::string> warnings;
  json vscode_leaf;  // the VS Code pane the manifest's editor pane becomes
  const json* tab_overrides = nullptr;          // resolved web views keyed by tab path
  const json* placeholder_overrides = nullptr;  // placeholders keyed by tab path
  json tabs = json::object();  // tab placements {"panelId", "tabId"} keyed by tab path
  std::size_t viewer_3d_count = 0;
  const BuildInputs* inputs = nullptr;

  std::optional<json> build_node(const json& node, const std::string& path);
  std::optional<json> build_leaf(const json& node, const std::string& path);
  std::optional<json> build_tab(const json& tab, const std::string& path);

 private:
  std::string fresh_id();
};

struct ApplyOutput {
  json layout;  // the complete new layout document
  std::string editor_panel_id;
  json tabs = json::object();
  std::vector<json> placeholders;
  std::vector<std::string> warnings;
};

// The new layout document from a validated manifest root and the live document.
ApplyOutput apply(const json& manifest_root, const json& live, const json* tab_overrides,
                  const json* placeholder_overrides, const BuildInputs& inputs);

// A copy of the first pane (depth first, "first" before "second") that holds a tab whose
// panelType is exactly the VS Code panel type.
std::optional<json> find_vscode_leaf(const json& node);

// "2026-03-04T05:06:07.089Z"; a time before 1970 gives 1970-01-01T00:00:00.000Z.
std::string iso_millis(std::chrono::system_clock::time_point when);

}  // namespace td::layout::shared_ws
