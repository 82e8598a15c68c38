#pragma once

// Runs a page script in whichever of the editor's frames answers it acceptably. The caller's
// script acts and reports; its acceptance test says which answer counts. The frames are asked all
// at once over the frame bus; only when none answered anything does the search fall back to the
// control API's /iframe-eval, context index by index.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/port_config.h"
#include "webview/eval/cdp_gate.h"
#include "webview/eval/context_eval.h"

namespace td::webview {

struct VscodeMatch {
  std::uint64_t context = 0;  // the frame's context id (a negative id reads 0), or the fallback's index
  std::string text;
};

struct VscodeCapture {
  std::optional<VscodeMatch> found;
  std::optional<std::string> last;  // the last non-empty answer when none was accepted
};

// The search under the page-access gate, over the frame bus its caller was handed (which must
// outlive the search).
boost::asio::awaitable<std::optional<VscodeMatch>> find_in_vscode_contexts(const FrameBus& frames, GateContext gate,
                                                                          std::string script, AcceptTest accept,
                                                                          ContextEvalLimits limits = {});
// The search itself; only for callers that hold the gate.
boost::asio::awaitable<VscodeCapture> find_in_vscode_contexts_inner(const FrameBus& frames, std::string script,
                                                                   AcceptTest accept, ContextEvalLimits limits = {});
// The last resort of the search, when no frame answered at all: the control API's /iframe-eval
// at `ports`' control address for context indexes 0 to 14 in turn.
boost::asio::awaitable<VscodeCapture> iframe_eval_fallback(base::PortConfig ports, std::string script, AcceptTest accept);
// The search under the gate, with no run limit, giving the last non-empty answer too, over the
// frame bus its caller was handed (which must outlive the search).
boost::asio::awaitable<VscodeCapture> find_in_vscode_contexts_capture(const FrameBus& frames, GateContext gate,
                                                                     std::string script, AcceptTest accept,
                                                                     ContextEvalLimits limits = {});

// The script's answer in the editor's workbench page, when it is a non-empty string; under the
// gate, abandoned after `limit` ("reconnect-dialog check"), over the frame bus its caller was
// handed (which must outlive the evaluation); the workbench is told apart by the bus's ports.
boost::asio::awaitable<std::optional<std::string>> find_in_vscode_contexts_pub(
    const FrameBus& frames, GateContext gate, std::string js, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace td::webview
