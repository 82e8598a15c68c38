#pragma once

// Some rig pages keep one page promise open for seconds (the instant write's rounds, a compose that
// types and sends, a frame that stays silent), which the test shell's short frame-bus clocks would
// cut off. A rig test file that drives such pages starts the shell itself with the program's own
// limits, before the rig attaches its view.

#include <chrono>
#include <source_location>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rig/editor_rig.h"
#include "webview/frames/frame_bus.h"
#include "webview/webview_test_support.h"

namespace td::test {

// The files that asked for the long limits.
inline std::vector<std::string>& long_page_promise_files() {
  static std::vector<std::string> files;
  return files;
}

// Whether this run selects tests of a file that asked for the long limits (then the run has them).
inline bool long_page_promises_selected() {
  for (const std::string& file : long_page_promise_files()) {
    if (tests_of_file_selected(file)) return true;
  }
  return false;
}

// Registers the long limits and then the shared rig; call it once, from a namespace-scope constant
// of the file whose tests need them. The limits are set when the rig sets up, before it starts
// anything, and only when that file's tests run. `forget` longer than the shell's keeps the bus from
// forgetting a frame that answers late (0 leaves it as it is).
inline bool use_long_page_promises(std::chrono::milliseconds forget = std::chrono::milliseconds(0),
                                   std::source_location caller = std::source_location::current()) {
  // The caller's file as its TEST macros spell it (both are the compiler's name of that file).
  long_page_promise_files().emplace_back(caller.file_name());
  EditorRig::before_start([forget, file = std::string(caller.file_name())] {
    if (!tests_of_file_selected(file) || !start_shell()) return;
    webview::FrameBusOptions timing = test::frame_bus_host().options();
    timing.settle = std::chrono::milliseconds(45'000);
    if (forget.count() > 0) timing.forget = forget;
    test::frame_bus_host().set_options(timing);
  });
  EditorRig::shared();
  return true;
}

}  // namespace td::test
