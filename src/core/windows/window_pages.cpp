#include "core/windows/window_pages.h"

#include "base/dirs.h"
#include "core/windows/pages.h"
#include "core/windows/wiki_links.h"

namespace td::windows {
namespace {

constexpr std::string_view kConfigMark = "__TD_CONFIG__";

std::string with_config(std::string_view page, const nlohmann::json& config) {
  std::string html(page);
  if (const auto at = html.find(kConfigMark); at != std::string::npos) {
    html.replace(at, kConfigMark.size(), page_json(config));
  }
  return html;
}

}  // namespace

std::string page_json(const nlohmann::json& value) {
  const std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string tbw_chrome_html(std::string_view label) {
  return with_config(chrome_page(), {{"label", label}, {"home", WikiLinkSettings{}.wiki_home()}});
}

std::string tbw_tip_html(std::string_view label) { return with_config(tip_page(), {{"label", label}}); }

std::string console_page_html_inner(std::string_view route) {
  return with_config(console_page(),
                     {{"route", route}, {"log_path", base::dirs_path("tessaren-desktop.log").string()}});
}

}  // namespace td::windows
