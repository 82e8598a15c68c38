#pragma once

// A frame bus that holds one page at the address the test gives: the target search's probe
// ("location.href") finds it there, and every other script sent to it is kept and answered with
// that address, as the editor's unload script answers.

#include <string>
#include <vector>

#include "support/scripted_frame_bus.h"

namespace td::test {

class EditorPageBus {
 public:
  explicit EditorPageBus(std::string url)
      : bus_([url = std::move(url)](const std::string&) {
          return std::vector<webview::FrameEval>{{.origin = "", .url = url, .value = url, .ctx = 7, .ok = true}};
        }) {}

  // The scripts the page was given, the probe left out.
  std::vector<std::string> scripts() const {
    std::vector<std::string> given = bus_.scripts();
    std::erase(given, "location.href");
    return given;
  }

 private:
  ScriptedFrameBus bus_;
};

}  // namespace td::test
