#pragma once

// The three pages the control API serves to the standalone windows: the chrome bar (tab strip,
// address box, navigation), the tooltip card and the log console. Values go into a page as one
// JSON document in a data element, never into its script or markup.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::windows {

// The JSON text with '<', '>' and '&' written as \u escapes, so that it stands unchanged inside
// any element of a page (no text can end the element or start markup).
std::string page_json(const nlohmann::json& value);

std::string tbw_chrome_html(std::string_view label);
std::string tbw_tip_html(std::string_view label);
// The console page polling the given log-tail route.
std::string console_page_html_inner(std::string_view route);

}  // namespace td::windows
