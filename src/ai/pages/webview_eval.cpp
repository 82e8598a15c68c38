#include "ai/pages/webview_eval.h"

#include "ai/pages/chat_contexts.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/frame_eval.h"

namespace td::ai {

namespace {

// The frame's answer under the page-access gate already held.
boost::asio::awaitable<std::optional<std::string>> eval_in_frame(std::int64_t context, std::string script) {
  // Named before the await: g++ 12 may destroy a temporary of a co_await expression twice.
  std::vector<std::int64_t> frames{context};
  const std::uint64_t limit_secs = webview::ContextEvalLimits{}.editor_secs;
  const std::vector<webview::FrameEval> answers =
      co_await webview::frame_bus_eval(std::move(script), std::move(frames), limit_secs);
  for (const webview::FrameEval& answer : answers) {
    if (answer.ok && !answer.value.empty()) co_return answer.value;
  }
  co_return std::nullopt;
}

}  // namespace

bool ai_threads_webview_frame_known(const std::string& webview_id) {
  return !webview_id.empty() && ai_threads_ctx_route(webview_id).has_value();
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_eval_in_webview(webview::GateContext gate,
                                                                             std::string webview_id,
                                                                             std::string script) {
  const std::optional<CtxRoute> route = webview_id.empty() ? std::nullopt : ai_threads_ctx_route(webview_id);
  if (!route) co_return std::nullopt;
  // Named before the await: g++ 12 may destroy a temporary of a co_await expression twice.
  auto in_frame = [context = route->context, script = std::move(script)](webview::GateContext) mutable {
    return eval_in_frame(context, std::move(script));
  };
  std::optional<std::string> answer = co_await webview::with_cdp_gate(gate, in_frame);
  co_return answer;
}

}  // namespace td::ai
