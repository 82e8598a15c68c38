#include "ai/census/esm_scripts.h"

#include <nlohmann/json.hpp>

#include "ai/census/census_script.h"

namespace td::ai {

std::string_view esm_census_script_source();    // the embedded scripts/esm_census.js
std::string_view esm_layout_script_source();    // the embedded scripts/esm_layout.js
std::string_view esm_combined_script_source();  // the embedded scripts/esm_combined.js

std::string esm_census_js(std::string_view prefix) {
  const std::string literal =
      nlohmann::json(std::string(prefix)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "(function(){var PFX=" + literal + ";return (" + std::string(script_body(esm_census_script_source())) +
         ")(PFX);})()";
}

std::string_view esm_layout_js() { return script_body(esm_layout_script_source()); }

std::string esm_combined_js(std::string_view prefix) {
  return "(function(){var census=" + esm_census_js(prefix) + ";var layout=" + std::string(esm_layout_js()) +
         ";return (" + std::string(script_body(esm_combined_script_source())) + ")(census,layout);})()";
}

}  // namespace td::ai
