#include "ai/claude/claude_tabs.h"

#include <set>
#include <string>

#include "ai/claude/scripts.h"
#include "ai/pages/census_script.h"
#include "base/text.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

std::string_view claude_tab_bar_script() { return script_body(claude_tab_bar_script_source()); }

boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> claude_list_tabs(const webview::FrameBus& frames,
                                                                                webview::GateContext gate,
                                                                                webview::ContextEvalLimits limits) {
  webview::AcceptTest accept = [](const std::string& answer) {
    return answer.find(R"("ok":true)") != std::string::npos;
  };
  const auto found =
      co_await webview::find_in_vscode_contexts(frames, gate, std::string(claude_tab_bar_script()), std::move(accept),
                                                limits);
  if (!found) {
    co_return std::unexpected(
        Refusal{RefusalCode::no_tab_bar, std::string(kNoTabBar), nullptr, {{"tabs", nlohmann::json::array()}}});
  }
  auto parsed = nlohmann::json::parse(found->text, nullptr, false);
  if (parsed.is_discarded()) {
    co_return std::unexpected(Refusal{.code = RefusalCode::tab_bar_unreadable,
                                      .error = {},
                                      .members = {{"tabs", nlohmann::json::array()}},
                                      .carries_error = false});
  }
  co_return parsed;
}

std::vector<nlohmann::json> keep_claude_rows(std::vector<nlohmann::json> rows,
                                             const std::optional<nlohmann::json>& tab_list) {
  if (!tab_list || !tab_list->is_object()) return rows;
  const auto tabs = tab_list->find("tabs");
  if (tabs == tab_list->end() || !tabs->is_array() || tabs->empty()) return rows;
  std::set<std::string, std::less<>> labels;
  for (const auto& tab : *tabs) {
    if (!tab.is_object()) continue;
    const auto kind = tab.find("kind");
    const auto label = tab.find("label");
    if (kind == tab.end() || *kind != "claude" || label == tab.end() || !label->is_string()) continue;
    labels.emplace(base::trim_white_space(label->get_ref<const std::string&>()));
  }
  std::erase_if(rows, [&](const nlohmann::json& row) {
    if (!row.is_object()) return true;
    const auto label = row.find("label");
    if (label == row.end() || !label->is_string()) return true;
    return !labels.contains(base::trim_white_space(label->get_ref<const std::string&>()));
  });
  return rows;
}

}  // namespace td::ai
