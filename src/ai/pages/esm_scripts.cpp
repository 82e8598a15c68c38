#include "ai/pages/esm_scripts.h"

#include <nlohmann/json.hpp>

#include "ai/pages/census_script.h"
#include "ai/pages/scripts.h"
#include "shell/script_call.h"

namespace td::ai {

std::string esm_census_js(std::string_view prefix) {
  return shell::script_call(script_body(esm_census_script_source()), std::string(prefix));
}

std::string_view esm_layout_js() { return script_body(esm_layout_script_source()); }

std::string esm_combined_js(std::string_view prefix) {
  return "(function(){var census=" + esm_census_js(prefix) + ";var layout=" + std::string(esm_layout_js()) +
         ";return (" + std::string(script_body(esm_combined_script_source())) + ")(census,layout);})()";
}

}  // namespace td::ai
