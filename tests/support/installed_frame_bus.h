#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

// Where a test puts the frames the code it drives reaches through installed_frame_bus(): a
// scripted editor, a demo page set, the test shell's own bus. The program has no such place: each
// of its owners is handed the program's bus.
inline base::Slot<webview::FrameBus>& frame_bus_slot() {
  // The tests' one place for their frames, made on first use.
  static base::Slot<webview::FrameBus> slot;
  return slot;
}

// The frame bus of a test whose frames are whatever its fixture put in frame_bus_slot() (a
// scripted editor, a demo page set, the shell's own bus): each evaluation asks the slot at the
// time it runs, so an owner made before the fixture installs its frames still reaches them.
inline webview::FrameBus installed_frame_bus() {
  return webview::FrameBus{
      [](std::string script, std::vector<std::int64_t> ids,
         std::uint64_t timeout_secs) -> boost::asio::awaitable<std::vector<webview::FrameEval>> {
        // A copy: an install while the evaluation runs must not free the evaluator under it.
        const webview::FrameBus bus = *frame_bus_slot().get();
        co_return co_await webview::frame_bus_eval_all(bus, std::move(script), std::move(ids), timeout_secs);
      },
      [] { return frame_bus_slot().get()->current_ports(); }};
}

// The same bus, made once, for a call whose awaitable runs after the expression that makes it.
inline const webview::FrameBus& shared_installed_frame_bus() {
  // A constant made once: it holds no state of its own.
  static const webview::FrameBus bus = installed_frame_bus();
  return bus;
}

}  // namespace td::test
