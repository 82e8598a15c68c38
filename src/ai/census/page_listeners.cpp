#include "ai/census/page_listeners.h"

#include <string>

#include "ai/census/scripts.h"
#include "ai/pages/census_script.h"
#include "base/tasks.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {

namespace {

// A watch called with the record queue it shares with the other one.
std::string with_record_queue(std::string_view watch) {
  return script_body_call(watch, {std::string(script_body(record_queue_script_source()))});
}

}  // namespace

std::string_view tab_watch_script() {
  static const std::string script = with_record_queue(tab_watch_script_source());
  return script;
}
std::string_view composer_watch_script() {
  static const std::string script = with_record_queue(composer_watch_script_source());
  return script;
}

boost::asio::awaitable<void> ai_threads_attach_listeners_pass(webview::FrameBus frames) {
  webview::AcceptTest installed = [](const std::string& answer) { return answer == "attached" || answer == "already"; };
  co_await webview::find_in_vscode_contexts(frames, webview::GateContext{}, std::string(tab_watch_script()),
                                            std::move(installed));
  co_await webview::cdp_eval_collect_all(frames, webview::GateContext{}, std::string(composer_watch_script()));
}

void ai_threads_attach_listeners(webview::FrameBus frames) {
  base::spawn_task("ai_threads_attach_listeners", ai_threads_attach_listeners_pass(std::move(frames)));
}

}  // namespace td::ai
