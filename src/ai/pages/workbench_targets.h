#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/port_config.h"
#include "webview/eval/cdp_gate.h"

// Where the editor workbench can be reached over the page-debugging protocol, and the
// evaluation in the application's own shell page. DevTools only: no frame-bus path; without an
// endpoint (WebKitGTK) each gives nothing at once.

namespace td::ai {

// Each asks the endpoint on `ports` (a caller hands the ports of the frame bus it runs on).

// The socket of the page that takes trusted key input: the workbench page target of type
// "page", else the shell page. Callers hold the page-access gate.
boost::asio::awaitable<std::optional<std::string>> ai_threads_input_socket(base::PortConfig ports);

// Where a script runs in the workbench: the workbench's own target (no context id), or the
// shell page with the editor frame's execution context, which the shell page announces within
// 2.5 s on `clock`.
struct WorkbenchContext {
  std::string socket;
  std::optional<std::int64_t> context;
};
boost::asio::awaitable<std::optional<WorkbenchContext>> ai_threads_workbench_ctx(const base::Clock& clock,
                                                                                 base::PortConfig ports,
                                                                                 webview::GateContext gate);
boost::asio::awaitable<std::optional<WorkbenchContext>> ai_threads_workbench_ctx_unlocked(const base::Clock& clock,
                                                                                          base::PortConfig ports);

// The script's string value in the shell page's default context (a promise is not awaited).
boost::asio::awaitable<std::optional<std::string>> ai_threads_shell_eval(base::PortConfig ports, webview::GateContext gate,
                                                                         std::string script);
boost::asio::awaitable<std::optional<std::string>> ai_threads_shell_eval_unlocked(base::PortConfig ports,
                                                                                  std::string script);

}  // namespace td::ai
