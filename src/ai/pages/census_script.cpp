#include "ai/pages/census_script.h"

#include "ai/pages/extension_client.h"
#include "ai/pages/scripts.h"

namespace td::ai {

std::string_view script_body(std::string_view text) {
  while (text.starts_with("//")) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

std::string script_body_call(std::string_view text, const std::vector<std::string>& literals) {
  std::string script(script_body(text));
  script += "(";
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) script += ",";
    script += literals[i];
  }
  script += ")";
  return script;
}

std::string_view mouse_press_script() { return script_body(mouse_press_script_source()); }

std::string_view census_tabs_script() { return script_body(census_tabs_script_source()); }

std::string census_tabs_script_with(const nlohmann::json& ext_tabs) {
  return "(function(){var __TD_EXT_TABS=" + ext_tabs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ";return " + std::string(census_tabs_script()) + ";})()";
}


boost::asio::awaitable<std::string> ai_threads_census_js(ExtensionClient extension) {
  const auto answer = co_await extension.get_json("/tabs", 2000);
  if (answer && answer->is_object() && answer->contains("tabs") && (*answer)["tabs"].is_array()) {
    co_return census_tabs_script_with((*answer)["tabs"]);
  }
  co_return std::string(census_tabs_script());
}

}  // namespace td::ai
