#include "webview/eval/context_eval.h"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/tasks.h"
#include "webview/eval/scripts.h"

namespace td::webview {

std::vector<CollectedAnswer> collect_answers(const std::vector<FrameEval>& answers) {
  std::vector<CollectedAnswer> out;
  for (const auto& answer : answers) {
    if (answer.ok) out.push_back({"framebus", answer.ctx, answer.origin, answer.value});
  }
  return out;
}

CaptureResult capture_answer(const std::vector<FrameEval>& answers, const AcceptTest& accept) {
  for (const auto& answer : answers) {
    if (answer.ok && accept(answer.value)) return {std::make_pair(answer.ctx, answer.value), std::nullopt};
  }
  CaptureResult result;
  for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
    if (!it->value.empty()) {
      result.sample = it->value;
      break;
    }
  }
  return result;
}

std::vector<ContextAnswer> context_answers(const std::vector<FrameEval>& answers) {
  std::vector<ContextAnswer> out;
  for (const auto& answer : answers) {
    if (answer.ok) out.push_back({answer.ctx, answer.value});
  }
  std::ranges::stable_sort(out, {}, &ContextAnswer::ctx);
  return out;
}

boost::asio::awaitable<std::expected<EvalOutcome, std::string>> cdp_eval_in_target(
    const FrameBus& bus, base::PortConfig ports, std::string target, std::optional<std::string> url_filter,
    std::optional<std::size_t> index, std::optional<std::string> pick_script, std::string script, bool,
    ContextEvalLimits limits) {
  co_return co_await frame_bus_eval_in_target(bus, std::move(ports), std::move(target), std::move(url_filter), index,
                                              std::move(pick_script), std::move(script), limits.target);
}

namespace {

boost::asio::awaitable<std::expected<EvalOutcome, std::string>> workbench_host_on(FrameBus bus,
                                                                                 ContextEvalLimits limits) {
  co_return co_await cdp_eval_in_target(bus, bus.current_ports(), "workbench", std::nullopt, std::nullopt,
                                        std::nullopt, std::string(workbench_host_script()), true, limits);
}

}  // namespace

std::optional<std::string> workbench_host_text(const FrameBus& bus, std::chrono::milliseconds limit) {
  base::detail::expect_blocking_caller("workbench host query");
  const auto secs = static_cast<std::uint64_t>(
      std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
  ContextEvalLimits limits;
  limits.target = {.probe_secs = secs, .pick_secs = secs, .run_secs = secs};
  auto evaluation = boost::asio::co_spawn(
      base::task_executor(),
      base::within(limit, workbench_host_on(bus, limits)),
      boost::asio::use_future);
  // The time limit above ends the evaluation; this wait only keeps a stuck run time from holding
  // the caller.
  if (evaluation.wait_for(limit + std::chrono::seconds(1)) != std::future_status::ready) return std::nullopt;
  try {
    auto outcome = evaluation.get();
    if (!outcome || !*outcome || !(*outcome)->value.is_string()) return std::nullopt;
    return (*outcome)->value.get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

boost::asio::awaitable<std::vector<CollectedAnswer>> collect_all_on(const FrameBus& bus, std::string script,
                                                                    ContextEvalLimits limits) {
  co_return collect_answers(co_await frame_bus_eval(bus, std::move(script), {}, limits.editor_secs));
}

}  // namespace

boost::asio::awaitable<std::vector<CollectedAnswer>> cdp_eval_collect_all(const FrameBus& bus, GateContext gate,
                                                                          std::string script,
                                                                          ContextEvalLimits limits) {
  auto inner = [&](GateContext) { return collect_all_on(bus, std::move(script), limits); };
  // A bus without a clock is a stand-in that answers at once: there is no wait to limit.
  if (!bus.clock) co_return co_await with_cdp_gate(gate, std::move(inner));
  co_return co_await with_cdp_gate_bounded<std::vector<CollectedAnswer>>(
      *bus.clock, gate, "cdp_eval_collect_all", std::move(inner), limits.gate_limit);
}

boost::asio::awaitable<CaptureResult> cdp_eval_across_contexts_capture_inner(const FrameBus& bus, std::string script,
                                                                             AcceptTest accept,
                                                                             ContextEvalLimits limits) {
  const auto answers = co_await frame_bus_eval(bus, std::move(script), {}, limits.editor_secs);
  co_return capture_answer(answers, accept);
}

boost::asio::awaitable<CaptureResult> cdp_eval_across_contexts_capture(const FrameBus& bus, GateContext gate,
                                                                       std::string script, AcceptTest accept,
                                                                       ContextEvalLimits limits) {
  auto inner = [&](GateContext) {
    return cdp_eval_across_contexts_capture_inner(bus, std::move(script), std::move(accept), limits);
  };
  co_return co_await with_cdp_gate(gate, std::move(inner));
}

boost::asio::awaitable<std::vector<ContextAnswer>> cdp_eval_in_contexts_timeout(const FrameBus& bus,
                                                                                std::string script,
                                                                                std::vector<std::int64_t> ids,
                                                                                std::uint64_t timeout_secs) {
  co_return context_answers(co_await frame_bus_eval(bus, std::move(script), std::move(ids), timeout_secs));
}

boost::asio::awaitable<std::vector<ContextAnswer>> cdp_eval_in_contexts(const FrameBus& bus, std::string script,
                                                                        std::vector<std::int64_t> ids) {
  co_return co_await cdp_eval_in_contexts_timeout(bus, std::move(script), std::move(ids), 20);
}

namespace {

std::expected<DemoResult, std::string> demo_result(std::expected<EvalOutcome, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return DemoResult{std::move(outcome->value), outcome->ctx ? "ctx=" + std::to_string(*outcome->ctx) : "ctx=top"};
}

}  // namespace

boost::asio::awaitable<std::expected<DemoResult, std::string>> demo_eval(const FrameBus& bus, base::PortConfig ports,
                                                                         std::string target,
                                                                         std::optional<std::string> pick_script,
                                                                         std::string script,
                                                                         ContextEvalLimits limits) {
  auto outcome = co_await cdp_eval_in_target(bus, std::move(ports), std::move(target), std::nullopt, std::nullopt,
                                             std::move(pick_script), std::move(script), true, limits);
  co_return demo_result(std::move(outcome));
}

}  // namespace td::webview
