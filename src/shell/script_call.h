#pragma once

// Page scripts are files, each one function expression that takes one argument. A caller never
// writes a value into a script's text: it calls the script with the value as one JSON literal.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace td::shell {

// The value as a script literal that also stands unchanged inside a page's <script> element:
// ASCII only (U+2028 and U+2029 included), every '<' written \u003c, text that is not UTF-8
// replaced by U+FFFD.
std::string script_literal(const nlohmann::json& value);

// "<script>(<args>)": the script (a function expression, trailing blanks ignored) called with
// the arguments.
std::string script_call(std::string_view script, const nlohmann::json& args);

}  // namespace td::shell
