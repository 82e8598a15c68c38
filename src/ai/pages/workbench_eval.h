#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "webview/eval/cdp_gate.h"
#include "webview/eval/frame_eval.h"

// One page script in the editor workbench's top document, answered as text: over the frame bus
// first, over the page-debugging protocol only when the frame bus reports an error. Nothing when
// the workbench did not answer (or the script threw); no error text reaches the caller.

namespace td::ai {

// Over `frames`, the bus its caller was handed (which must outlive the call).
boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_eval(const webview::FrameBus& frames,
                                                                            webview::GateContext gate,
                                                                            std::string script);
boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_eval_unlocked(const webview::FrameBus& frames,
                                                                                     std::string script);

// The script's answer in the workbench page when it is a non-empty text, over `frames` (which must
// outlive the call), under the gate and abandoned after `limit`.
boost::asio::awaitable<std::optional<std::string>> ai_threads_workbench_text(const webview::FrameBus& frames,
                                                                            webview::GateContext gate,
                                                                            std::string script,
                                                                            std::chrono::milliseconds limit);

// The first answer holding "ok":true among the editor's frames of `frames` (any of them, the
// workbench's or a chat web view's), under the gate; `frames` must outlive the call.
boost::asio::awaitable<std::optional<std::string>> ai_threads_find_ok(const webview::FrameBus& frames,
                                                                     webview::GateContext gate, std::string script);

// The result mappings of the two routes.
std::optional<std::string> workbench_text_from_frame_bus(const nlohmann::json& value);
std::optional<std::string> workbench_text_from_devtools(const std::optional<nlohmann::json>& value);

}  // namespace td::ai
