#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webview/eval/frame_eval.h"

namespace td::test {

// The frame bus of a test whose frames are whatever its fixture put in the frame-bus slot (a
// scripted editor, a demo page set, the shell's own bus): each evaluation asks the slot at the
// time it runs, so an owner made before the fixture installs its frames still reaches them.
inline webview::FrameBus installed_frame_bus() {
  return webview::FrameBus{
      [](std::string script, std::vector<std::int64_t> ids,
         std::uint64_t timeout_secs) -> boost::asio::awaitable<std::vector<webview::FrameEval>> {
        // A copy: an install while the evaluation runs must not free the evaluator under it.
        const webview::FrameBus bus = *webview::frame_bus().get();
        co_return co_await webview::frame_bus_eval_all(bus, std::move(script), std::move(ids), timeout_secs);
      },
      [] { return webview::frame_bus().get()->current_ports(); }};
}

// The same bus, made once, for a call whose awaitable runs after the expression that makes it.
inline const webview::FrameBus& shared_installed_frame_bus() {
  // A constant made once: it holds no state of its own.
  static const webview::FrameBus bus = installed_frame_bus();
  return bus;
}

}  // namespace td::test
