#include "control/manifest_route.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/answers.h"
#include "control/manifest_linux.h"
#include "control/route_catalogue.h"
#include "control/safety.h"

namespace td::control::routes {
namespace {

nlohmann::json args_object(std::string_view args_text) {
  nlohmann::json args = nlohmann::json::object();
  while (!args_text.empty()) {
    std::size_t end = args_text.find("; ");
    std::string_view one = args_text.substr(0, end);
    args_text = end == std::string_view::npos ? std::string_view{} : args_text.substr(end + 2);
    std::size_t blank = one.find(' ');
    std::string_view name = one.substr(0, blank);
    std::string_view type = one.substr(blank + 1);
    bool required = type.ends_with('!');
    if (required) type.remove_suffix(1);
    args[std::string(name)] = {{"required", required}, {"type", type}};
  }
  return args;
}

}  // namespace

nlohmann::json manifest_endpoints() {
  std::span<const CatalogueRow> catalogue = route_catalogue();
  // The hand-written entries come first, in their own order, and win over the catalogue's lines
  // for the same routes.
  std::vector<const CatalogueRow*> rich;
  for (const CatalogueRow& row : catalogue) {
    if (row.rich.rank > 0) rich.push_back(&row);
  }
  std::stable_sort(rich.begin(), rich.end(),
                   [](const CatalogueRow* a, const CatalogueRow* b) { return a->rich.rank < b->rich.rank; });

  nlohmann::json endpoints = nlohmann::json::array();
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const CatalogueRow* row : rich) {
    seen.emplace(row->method, row->path);
    endpoints.push_back({{"args", args_object(row->rich.args)},
                         {"description", row->rich.description},
                         {"method", row->method},
                         {"path", row->path},
                         {"visibility", row->rich.visibility}});
  }
  for (const CatalogueRow& row : catalogue) {
    if (!seen.emplace(row.method, row.path).second) continue;
    endpoints.push_back({{"args", nlohmann::json::object()},
                         {"category", row.category},
                         {"description", row.doc},
                         {"method", row.method},
                         {"path", row.path},
                         {"visibility", "public"}});
  }

  nlohmann::json kept = nlohmann::json::array();
  for (nlohmann::json& entry : endpoints) {
    const std::string& method = entry["method"].get_ref<const std::string&>();
    const std::string& path = entry["path"].get_ref<const std::string&>();
    if (auto linux_text = manifest_linux::linux_route_description(method, path)) entry["description"] = *linux_text;
    if (manifest_linux::linux_hidden(path, entry["description"].get_ref<const std::string&>())) continue;
    if (auto tier = safety::classify(method.empty() ? "GET" : method, path)) {
      entry["safety"] = safety::label(tier->tier);
      entry["safety_note"] = tier->consequence;
    }
    kept.push_back(std::move(entry));
  }
  return kept;
}

nlohmann::json manifest_answer() {
  nlohmann::json endpoints = manifest_endpoints();
  std::string note = fmt::format(
      "Complete route catalog ({} endpoints): curated rich entries + the full auto-generated table "
      "(scripts/gen-manifest.py). Generated entries carry a 'category' for the API Explorer's tabs. "
      "visibility:internal skipped on VB's public build; destructive paths denied by TD_API_PUBLIC_DENYLIST.",
      endpoints.size());
  return {{"_hints",
           {{"note", note},
            {"related", {"/health", "/api-explorer/open"}},
            {"safety",
             "Entries may carry safety: catastrophic (409-gated for headless callers, requires ?confirm=1; "
             "irreversible, e.g. workspace wipe/reboot) | destructive (kills/restarts real state, never call "
             "speculatively) | disruptive (user-visible, clean up after yourself). safety_note says exactly what it "
             "does to the user. Unlabeled = safe to call."}}},
          {"endpoints", std::move(endpoints)},
          {"version", "1.0.0"}};
}

boost::asio::awaitable<DispatchResult> get_manifest(RouteCall&) { co_return ok_json(manifest_answer()); }

}  // namespace td::control::routes
