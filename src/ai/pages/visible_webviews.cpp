#include "ai/pages/visible_webviews.h"

#include "ai/pages/census_script.h"
#include "ai/pages/scripts.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

namespace {
constexpr std::string_view kPrefix = "ids:";
}  // namespace

std::string_view visible_webviews_script() { return script_body(visible_webviews_script_source()); }

bool visible_webviews_accepts(const std::string& answer) {
  return answer.size() > 3 && answer.starts_with(kPrefix);
}

std::vector<std::string> read_visible_webview_ids(const std::optional<std::string>& answer) {
  std::vector<std::string> ids;
  if (!answer || !visible_webviews_accepts(*answer)) return ids;
  std::string_view rest = *answer;
  while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (!entry.empty()) ids.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

boost::asio::awaitable<std::vector<std::string>> visible_webview_ids(const webview::FrameBus& frames,
                                                                     webview::GateContext gate,
                                                                     webview::ContextEvalLimits limits) {
  webview::AcceptTest accept = [](const std::string& answer) { return visible_webviews_accepts(answer); };
  std::string script(visible_webviews_script());
  const auto found =
      co_await webview::find_in_vscode_contexts(frames, gate, std::move(script), std::move(accept), limits);
  if (!found) co_return std::vector<std::string>{};
  co_return read_visible_webview_ids(found->text);
}

}  // namespace td::ai
