#pragma once

// A shared workspace: a layout of panes and tabs written down as a JSON manifest, so that it can
// travel from one machine to another and be laid out again here. This is the one place that
// knows the manifest's format and checks it; a manifest that passes is built into a layout by
// builder.h. Pure functions: no state, no log lines.
//
//   {"workspace_manifest": "1.0", "name": "...", "root": node}
//   node: {"type": "split", "direction": "horizontal"|"vertical", "ratio": (0, 1), "first", "second"}
//       | {"type": "leaf", "tabs": [tab, ...], "activeTabIndex"?}
//   tab:  {"panel": "editor"|"terminal"|"3d-viewer"|"webview"|"app"|"wiki", "displayName"?, ...}
//
// Nodes and tabs are named by their place: "root", "<path>.first", "<path>.second",
// "<path>.tabs[<i>]"; every refusal message begins with such a path, and the builder keys its
// tab placements by the same text.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::layout::shared_ws {

using nlohmann::json;

struct Validated {
  std::string name;  // trimmed
  json root;         // the manifest's root, unchanged
};

inline constexpr std::string_view kWorkspaceInvalid = "WORKSPACE_INVALID";
inline constexpr std::string_view kWorkspaceUrlLocal = "WORKSPACE_URL_LOCAL";

struct ManifestRefusal {
  std::string code;  // kWorkspaceInvalid or kWorkspaceUrlLocal
  std::vector<std::string> errors;  // in the order the checks found them
};

// Every format problem at once (WORKSPACE_INVALID); only when the format is sound, the web view
// tabs whose URLs point at a local address (WORKSPACE_URL_LOCAL).
std::variant<Validated, ManifestRefusal> validate(const json& manifest);

// Checks one node and everything below it, adding editor tabs to `editors`, format problems to
// `errors` and local web view URLs to `local_urls`.
void walk_validate(const json& node, const std::string& path, std::size_t& editors, std::vector<std::string>& errors,
                   std::vector<std::string>& local_urls);

// Whether the URL's host is a loopback, link-local name or private-network address, which another
// machine cannot reach.
bool is_local_url(std::string_view url);

}  // namespace td::layout::shared_ws
