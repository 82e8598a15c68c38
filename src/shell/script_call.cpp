#include "shell/script_call.h"

namespace td::shell {

std::string script_literal(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // In JSON text '<' stands only inside strings, where \u003c means the same character; so no
  // "</script>" or "<!--" in a value can end or bend the element a page carries the literal in.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string script_call(std::string_view script, const nlohmann::json& args) {
  const auto end = script.find_last_not_of(" \t\r\n");
  std::string out(script.substr(0, end == std::string_view::npos ? 0 : end + 1));
  out += '(';
  out += script_literal(args);
  out += ')';
  return out;
}

}  // namespace td::shell
