#include "ai/pages/workbench_eval.h"

#include "ai/pages/devtools.h"
#include "ai/pages/workbench_targets.h"
#include "base/port_config.h"
#include "webview/eval/context_eval.h"
#include "webview/eval/vscode_contexts.h"

namespace td::ai {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The shell page's execution contexts are awaited on `clock`, on the endpoint of `ports`.
boost::asio::awaitable<std::optional<std::string>> over_devtools(const base::Clock& clock, base::PortConfig ports,
                                                                 std::string script) {
  const auto where = co_await ai_threads_workbench_ctx(clock, ports, webview::GateContext{true});
  if (!where) co_return std::nullopt;
  auto socket = co_await devtools_connect(where->socket, ports, 10s);
  if (!socket) co_return std::nullopt;
  json params{{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
  if (where->context) params["contextId"] = *where->context;
  if (!co_await socket->send(devtools_command(1, "Runtime.evaluate", params))) co_return std::nullopt;
  const auto reply = co_await devtools_counted_reply(*socket, 1, 14, 900ms);
  if (!reply) co_return std::nullopt;
  co_return workbench_text_from_devtools(devtools_member(*reply, {"result", "result", "value"}));
}

}  // namespace

std::optional<std::string> workbench_text_from_frame_bus(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return compact(value);
}

std::optional<std::string> workbench_text_from_devtools(const std::optional<json>& value) {
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return compact(*value);
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_eval_unlocked(const webview::FrameBus& frames,
                                                                                     std::string script) {
  const base::PortConfig ports = frames.current_ports();
  auto outcome = co_await webview::cdp_eval_in_target(frames, ports, "workbench", std::nullopt, std::nullopt,
                                                      std::nullopt, script, true);
  if (outcome) co_return workbench_text_from_frame_bus(outcome->value);
  // The endpoint's socket waits in real time, so its deadline is counted there too.
  co_return co_await over_devtools(base::system_clock(), ports, std::move(script));
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_eval(const webview::FrameBus& frames,
                                                                            webview::GateContext gate,
                                                                            std::string script) {
  return webview::with_cdp_gate(gate, [&frames, script = std::move(script)](webview::GateContext) mutable {
    return ai_threads_workbench_eval_unlocked(frames, std::move(script));
  });
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_text(const webview::FrameBus& frames,
                                                                            webview::GateContext gate,
                                                                            std::string script,
                                                                            std::chrono::milliseconds limit) {
  auto evaluate = [&frames, script = std::move(script)](webview::GateContext)
      -> boost::asio::awaitable<std::optional<std::string>> {
    auto outcome = co_await webview::cdp_eval_in_target(frames, frames.current_ports(), "workbench", std::nullopt,
                                                        std::nullopt, std::nullopt, script, false);
    if (!outcome || !outcome->value.is_string()) co_return std::nullopt;
    std::string text = outcome->value.get<std::string>();
    if (text.empty()) co_return std::nullopt;
    co_return text;
  };
  // The limit runs on the clock of the bus the evaluation goes over.
  if (!frames.clock) co_return co_await webview::with_cdp_gate(gate, evaluate);
  co_return co_await webview::with_cdp_gate_bounded<std::optional<std::string>>(*frames.clock, gate,
                                                                               "reconnect-dialog check", evaluate, limit);
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_find_ok(const webview::FrameBus& frames,
                                                                     webview::GateContext gate, std::string script) {
  webview::AcceptTest accept = [](const std::string& text) { return text.find("\"ok\":true") != std::string::npos; };
  const auto found = co_await webview::find_in_vscode_contexts(frames, gate, std::move(script), std::move(accept));
  if (!found) co_return std::nullopt;
  co_return found->text;
}

}  // namespace td::ai
