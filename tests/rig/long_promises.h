#pragma once

// Some rig pages keep one page promise open for seconds (the instant write's rounds, a compose that
// types and sends, a frame that stays silent), which the test shell's short frame-bus clocks would
// cut off. A rig binary that drives such pages starts the shell itself with the program's own
// limits, before the rig attaches its view.

#include <chrono>

#include <gtest/gtest.h>

#include "rig/editor_rig.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"

namespace td::test {

class LongPromises : public ::testing::Environment {
 public:
  explicit LongPromises(std::chrono::milliseconds forget) : forget_(forget) {}
  void SetUp() override {
    if (!start_shell()) return;
    webview::FrameBusTiming timing = *webview::frame_bus_timing().get();
    timing.settle = std::chrono::milliseconds(45'000);
    if (forget_.count() > 0) timing.forget = forget_;
    webview::frame_bus_timing().install(timing);
  }

 private:
  std::chrono::milliseconds forget_;
};

// Registers the long limits and then the shared rig; call it once, from a namespace-scope constant,
// so both are in place before the first test. `forget` longer than the shell's keeps the bus from
// forgetting a frame that answers late (0 leaves it as it is).
inline bool use_long_page_promises(std::chrono::milliseconds forget = std::chrono::milliseconds(0)) {
  ::testing::AddGlobalTestEnvironment(new LongPromises(forget));
  EditorRig::shared();
  return true;
}

}  // namespace td::test
