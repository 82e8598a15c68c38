#pragma once

#include <string>
#include <string_view>

// The page scripts through which the editor state machine and prompt delivery look into every
// editor frame: the Claude compose-box census (boxes, send buttons, boxes holding a prompt
// prefix) and the editor layout probe, alone or combined.

namespace td::ai {

// The census with `PFX` declared first as the prefix's JSON string literal.
std::string esm_census_js(std::string_view prefix);
// The fixed layout probe.
std::string_view esm_layout_js();
// Both in one script: {"c": census or null, "l": layout or null}, or "".
std::string esm_combined_js(std::string_view prefix);

}  // namespace td::ai
