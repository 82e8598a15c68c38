#pragma once

#include <span>
#include <string_view>

// The route catalogue: every documented route of the control API with its category and a
// one-line description. It is data for GET /_manifest and the API explorer; the dispatcher
// never consults it when matching.

namespace td::control {

struct CatalogueRow {
  std::string_view method;
  std::string_view path;
  std::string_view category;
  std::string_view doc;
};

std::span<const CatalogueRow> route_catalogue();

}  // namespace td::control
