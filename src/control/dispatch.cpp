#include "control/dispatch.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control/dispatcher.h"
#include "control/front_door.h"

namespace td::control {

net::Response unknown_endpoint() {
  static const std::string body = [] {
    std::vector<const CatalogueRow*> hinted;
    for (const CatalogueRow& row : control_routes().catalogue()) {
      if (row.hint.rank > 0) hinted.push_back(&row);
    }
    std::stable_sort(hinted.begin(), hinted.end(),
                     [](const CatalogueRow* a, const CatalogueRow* b) { return a->hint.rank < b->hint.rank; });
    nlohmann::json endpoints = nlohmann::json::array();
    for (const CatalogueRow* row : hinted) {
      endpoints.push_back(fmt::format("{} {}{}", row->method, row->path, row->hint.tail));
    }
    return nlohmann::json{{"endpoints", endpoints}, {"error", "unknown endpoint"}}.dump();
  }();
  return json_answer(body, 404);
}

net::Response json_answer(std::string json, unsigned status) {
  return net::Response::json_text(status, std::move(json));
}

}  // namespace td::control
