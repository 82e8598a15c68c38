#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/pages/extension_client.h"

// The page script that reads the editor's tab strip for a census, with the editor extension's
// own tab list handed in as __TD_EXT_TABS when the extension answers (single-tab mode shows only
// the front tab in the strip).

namespace td::ai {

// An embedded script's text from its first line that is not a comment, trailing blanks dropped,
// so it can stand inside an expression (after "return " a leading comment line would end the
// statement).
std::string_view script_body(std::string_view text);
// The embedded script's body called with the arguments, each already written as a script literal.
std::string script_body_call(std::string_view text, const std::vector<std::string>& literals);
// A mouse's whole click on an element, as a function expression (el, init) for the scripts that
// take it as an argument.
std::string_view mouse_press_script();

// The script alone, without the extension's list.
std::string_view census_tabs_script();
// The script with the list: "(function(){var __TD_EXT_TABS=<list>;return <script>;})()".
std::string census_tabs_script_with(const nlohmann::json& ext_tabs);
// Asks the extension for /tabs (2 s) through `extension` and builds the script; never fails.
boost::asio::awaitable<std::string> ai_threads_census_js(ExtensionClient extension);

}  // namespace td::ai
