#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/port_config.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

// The evaluation interface the rest of the program uses to run page scripts: one chosen frame,
// every editor frame (under the page-access gate), the first acceptable editor answer, or given
// frames. None of them retries.

namespace td::webview {

struct CollectedAnswer {
  std::string source = "framebus";
  std::int64_t ctx = 0;
  std::string origin;
  std::string value;
};

struct ContextAnswer {
  std::int64_t ctx = 0;
  std::string value;
};

struct CaptureResult {
  std::optional<std::pair<std::int64_t, std::string>> found;
  std::optional<std::string> sample;  // only when nothing was accepted: the last non-empty answer
};

struct DemoResult {
  nlohmann::json value;
  std::string frame;  // "ctx=<id>" or "ctx=top"
};

using AcceptTest = std::function<bool(const std::string& value)>;

// Timing of these operations (tests shorten them).
struct ContextEvalLimits {
  std::uint64_t editor_secs = 20;  // the collection, capture and context evaluations
  std::chrono::milliseconds gate_limit = kGateRunLimit;
  TargetEvalLimits target{};
};

// The frame-bus evaluation in one target on `bus`, which must outlive the call; the trailing option
// has no effect here.
boost::asio::awaitable<std::expected<EvalOutcome, std::string>> cdp_eval_in_target(
    const FrameBus& bus, base::PortConfig ports, std::string target, std::optional<std::string> url_filter,
    std::optional<std::size_t> index, std::optional<std::string> pick_script, std::string script, bool await_promise,
    ContextEvalLimits limits = {});

// The text the editor's workbench page gives for "JSON.stringify(window.__velkVscodeHost||null)":
// the page names the extension host that serves it there. Nothing when the page could not be asked
// within the limit or answered with anything but a text. Blocks: for a blocking-pool job or a thread
// of its own, never a coroutine.
// The page is asked over `bus`, whose ports tell the workbench apart; the evaluation holds its own
// copy of the bus, so one left running past the wait never outlives what it runs on.
std::optional<std::string> workbench_host_text(const FrameBus& bus, std::chrono::milliseconds limit);

// Every frame's answer on `bus`, which must outlive the call, under the gate.
boost::asio::awaitable<std::vector<CollectedAnswer>> cdp_eval_collect_all(const FrameBus& bus, GateContext gate,
                                                                          std::string script,
                                                                          ContextEvalLimits limits = {});

// The first of the editor's frames on `bus` (which must outlive the call) whose answer `accept`
// takes, and the last answer; the search runs under the gate, the inner one for a caller that holds it.
boost::asio::awaitable<CaptureResult> cdp_eval_across_contexts_capture(const FrameBus& bus, GateContext gate,
                                                                       std::string script, AcceptTest accept,
                                                                       ContextEvalLimits limits = {});
boost::asio::awaitable<CaptureResult> cdp_eval_across_contexts_capture_inner(const FrameBus& bus, std::string script,
                                                                             AcceptTest accept,
                                                                             ContextEvalLimits limits = {});

// The script in the editor's frames on `bus` (which must outlive the call), or in the listed ones.
boost::asio::awaitable<std::vector<ContextAnswer>> cdp_eval_in_contexts(const FrameBus& bus, std::string script,
                                                                        std::vector<std::int64_t> ids);
boost::asio::awaitable<std::vector<ContextAnswer>> cdp_eval_in_contexts_timeout(const FrameBus& bus,
                                                                                std::string script,
                                                                                std::vector<std::int64_t> ids,
                                                                                std::uint64_t timeout_secs);

// The demo evaluation on `bus`, which must outlive the call.
boost::asio::awaitable<std::expected<DemoResult, std::string>> demo_eval(const FrameBus& bus, base::PortConfig ports,
                                                                         std::string target,
                                                                         std::optional<std::string> pick_script,
                                                                         std::string script,
                                                                         ContextEvalLimits limits = {});

// The pure steps, for callers that already have the answers.
std::vector<CollectedAnswer> collect_answers(const std::vector<FrameEval>& answers);
CaptureResult capture_answer(const std::vector<FrameEval>& answers, const AcceptTest& accept);
std::vector<ContextAnswer> context_answers(const std::vector<FrameEval>& answers);

}  // namespace td::webview
