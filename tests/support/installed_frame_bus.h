#pragma once

#include "webview/eval/frame_eval.h"

namespace td::test {

// The frame bus of a test whose frames are whatever its fixture put in the frame-bus slot (a
// scripted editor, a demo page set, the shell's own bus): each evaluation asks the slot at the
// time it runs, so an owner made before the fixture installs its frames still reaches them.
inline webview::FrameBus installed_frame_bus() {
  return webview::FrameBus{[](std::string script, std::vector<std::int64_t> ids, std::uint64_t timeout_secs) {
    return webview::frame_bus_eval_all(std::move(script), std::move(ids), timeout_secs);
  }, [] { return webview::frame_bus().get()->current_ports(); }};
}

}  // namespace td::test
