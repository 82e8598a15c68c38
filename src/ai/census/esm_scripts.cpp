#include "ai/census/esm_scripts.h"

#include <nlohmann/json.hpp>

namespace td::ai {

std::string_view esm_census_script_source();    // the embedded scripts/esm_census.js
std::string_view esm_layout_script_source();    // the embedded scripts/esm_layout.js
std::string_view esm_combined_script_source();  // the embedded scripts/esm_combined.js

namespace {

// The script text without its leading comment lines, so that it can stand inside an expression.
std::string_view body(std::string_view text) {
  while (text.starts_with("//")) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string esm_census_js(std::string_view prefix) {
  const std::string literal = nlohmann::json(std::string(prefix)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "(function(){var PFX=" + literal + ";return (" + std::string(body(esm_census_script_source())) + ")(PFX);})()";
}

std::string_view esm_layout_js() { return body(esm_layout_script_source()); }

std::string esm_combined_js(std::string_view prefix) {
  return "(function(){var census=" + esm_census_js(prefix) + ";var layout=" + std::string(esm_layout_js()) +
         ";return (" + std::string(body(esm_combined_script_source())) + ")(census,layout);})()";
}

}  // namespace td::ai
