#include "ai/history/history_picker.h"

#include <algorithm>
#include <cctype>

#include "ai/history/scripts.h"
#include "ai/pages/census_script.h"
#include "ai/sessions/kimi_sessions.h"
#include "base/json_read.h"
#include "base/utf8.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

using nlohmann::json;

namespace {
constexpr std::size_t kNeedleChars = 40;

// The function expression, the mouse's press bound to it, called with its argument.
std::string called_with(const json& arg) {
  std::string script(history_picker_script_source());
  while (!script.empty() && std::isspace(static_cast<unsigned char>(script.back()))) script.pop_back();
  return script + ".bind(null, " + std::string(mouse_press_script()) + ")(" +
         arg.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
}
}  // namespace

std::string history_picker_script(std::string_view which, std::string_view needle, bool focus_only,
                                  const std::vector<std::string>& ids) {
  // ASCII-only JSON: a line or paragraph separator in a title stays an escape, whatever the
  // engine's rules for raw ones in a literal.
  return called_with(json{{"focusOnly", focus_only}, {"ids", ids}, {"needle", needle}, {"which", which}});
}

std::string history_probe_script(std::string_view which) {
  return called_with(json{{"focusOnly", false}, {"ids", json::array()}, {"needle", ""}, {"probe", true}, {"which", which}});
}

PickerPanels read_probe_answers(const std::vector<std::string>& answers) {
  PickerPanels panels;
  for (const std::string& answer : answers) {
    const json parsed = json::parse(answer, nullptr, false);
    if (parsed.is_discarded() || !base::json_true(parsed, "probe")) continue;
    const std::string id = base::json_text_or(parsed, "id", "");
    if (id.empty()) {
      ++panels.count;
    } else if (std::find(panels.ids.begin(), panels.ids.end(), id) == panels.ids.end()) {
      panels.ids.push_back(id);
      ++panels.count;
    }
  }
  return panels;
}

boost::asio::awaitable<std::vector<std::string>> answers_of_all_frames(const webview::FrameBus& frames,
                                                                       std::string js) {
  auto answers = co_await webview::cdp_eval_collect_all(frames, webview::GateContext{}, std::move(js));
  std::vector<std::string> texts;
  for (auto& answer : answers) texts.push_back(std::move(answer.value));
  co_return texts;
}

bool history_picker_accepts(const std::string& answer) { return answer.find("\"ok\"") != std::string::npos; }

boost::asio::awaitable<std::optional<json>> run_history_picker(const webview::FrameBus& frames, std::string js) {
  const auto found =
      co_await webview::find_in_vscode_contexts(frames, webview::GateContext{}, std::move(js), &history_picker_accepts);
  if (!found) co_return std::nullopt;
  co_return json::parse(found->text, nullptr, false).is_discarded() ? json() : json::parse(found->text);
}

std::string history_needle(std::string_view title) {
  const std::string normal = kimi_normalised(title);
  std::size_t at = 0;
  for (std::size_t chars = 0; at < normal.size() && chars < kNeedleChars; ++chars) {
    at += base::decode_utf8(normal, at).length;
  }
  return normal.substr(0, at);
}

}  // namespace td::ai
