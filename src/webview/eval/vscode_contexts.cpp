#include "webview/eval/vscode_contexts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "webview/eval/frame_eval.h"

namespace td::webview {
namespace {

constexpr std::uint64_t kFallbackContexts = 15;

// The control API's /iframe-eval for one context index; the answer's "value" when it is a string.
std::optional<std::string> iframe_eval(const base::PortConfig& ports, std::uint64_t index, const std::string& script) {
  nlohmann::ordered_json body{{"contextIndex", index}, {"js", script}, {"quiet", true}};
  // The route bounds its own evaluation to 10 s; this only keeps a stuck connection from hanging.
  auto answer = net::post_json(fmt::format("http://{}:{}/iframe-eval", ports.hostname, ports.control),
                               body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               std::chrono::seconds(30));
  if (!answer) return std::nullopt;
  const auto json = nlohmann::json::parse(*answer, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto value = json.find("value");
  if (value == json.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

boost::asio::awaitable<std::optional<std::string>> iframe_eval_async(base::PortConfig ports, std::uint64_t index,
                                                                    std::string script) {
  return base::post_blocking("iframe-eval-fallback", [ports = std::move(ports), index, script = std::move(script)] {
    return iframe_eval(ports, index, script);
  });
}

}  // namespace

boost::asio::awaitable<VscodeCapture> find_in_vscode_contexts_inner(const FrameBus& frames, std::string script,
                                                                   AcceptTest accept, ContextEvalLimits limits) {
  const CaptureResult probe = capture_answer(co_await frame_bus_eval(frames, script, {}, limits.editor_secs), accept);
  if (probe.found) {
    co_return VscodeCapture{VscodeMatch{probe.found->first < 0 ? 0 : static_cast<std::uint64_t>(probe.found->first),
                                        probe.found->second},
                            std::nullopt};
  }
  if (probe.sample) co_return VscodeCapture{std::nullopt, probe.sample};
  co_return co_await iframe_eval_fallback(frames.current_ports(), std::move(script), std::move(accept));
}

boost::asio::awaitable<VscodeCapture> iframe_eval_fallback(base::PortConfig ports, std::string script, AcceptTest accept) {
  VscodeCapture capture;
  for (std::uint64_t index = 0; index < kFallbackContexts; ++index) {
    auto value = co_await iframe_eval_async(ports, index, script);
    if (!value || value->empty()) continue;
    if (accept(*value)) co_return VscodeCapture{VscodeMatch{index, *value}, std::nullopt};
    capture.last = *value;
  }
  co_return capture;
}

boost::asio::awaitable<VscodeCapture> find_in_vscode_contexts_capture(const FrameBus& frames, GateContext gate,
                                                                     std::string script, AcceptTest accept,
                                                                     ContextEvalLimits limits) {
  return with_cdp_gate(gate, [&frames, script = std::move(script), accept = std::move(accept), limits](GateContext) mutable {
    return find_in_vscode_contexts_inner(frames, std::move(script), std::move(accept), limits);
  });
}

boost::asio::awaitable<std::optional<VscodeMatch>> find_in_vscode_contexts(const FrameBus& frames, GateContext gate,
                                                                          std::string script, AcceptTest accept,
                                                                          ContextEvalLimits limits) {
  auto search = [&frames, script = std::move(script), accept = std::move(accept), limits](GateContext) mutable {
    return find_in_vscode_contexts_inner(frames, std::move(script), std::move(accept), limits);
  };
  const VscodeCapture capture = co_await with_cdp_gate(gate, std::move(search));
  co_return capture.found;
}

boost::asio::awaitable<std::optional<std::string>> find_in_vscode_contexts_pub(const FrameBus& frames, GateContext gate,
                                                                              std::string js,
                                                                              std::chrono::milliseconds limit) {
  auto evaluate = [&frames, js = std::move(js)](GateContext) -> boost::asio::awaitable<std::optional<std::string>> {
    auto outcome = co_await cdp_eval_in_target(frames, frames.current_ports(), "workbench", std::nullopt, std::nullopt,
                                               std::nullopt, js, false);
    if (!outcome || !outcome->value.is_string()) co_return std::nullopt;
    std::string text = outcome->value.get<std::string>();
    if (text.empty()) co_return std::nullopt;
    co_return text;
  };
  // The limit runs on the clock of the bus the evaluation goes over.
  if (!frames.clock) co_return co_await with_cdp_gate(gate, evaluate);
  co_return co_await with_cdp_gate_bounded<std::optional<std::string>>(*frames.clock, gate, "reconnect-dialog check",
                                                                      evaluate, limit);
}

}  // namespace td::webview
