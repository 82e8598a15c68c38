#pragma once

// A frame bus whose editor frames answer as the test says: the frames' answers to a script are
// what the test's function gives for it, one editor web-view frame (context ids 1, 2, …) per
// answer; a JSON text answer is the frame's string result, any other value its JSON text. A script
// the test's second function calls silent gets no answer until the evaluation's time-out.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scripted_frame_bus.h"

namespace td::test {

class EditorFramesBus {
 public:
  using Answers = std::function<std::vector<nlohmann::json>(const std::string& script)>;
  explicit EditorFramesBus(Answers answers, ScriptedFrameBus::Silent silent = nullptr)
      : bus_([answers = std::move(answers)](const std::string& script) {
          const std::vector<nlohmann::json> values = answers(script);
          std::vector<webview::FrameEval> frames;
          for (std::size_t n = 0; n < values.size(); ++n) {
            const bool text = values[n].is_string();
            const std::string origin = "vscode-webview://chat-" + std::to_string(n + 1);
            frames.push_back({.origin = origin,
                              .url = origin + "/index.html",
                              .value = text ? values[n].get<std::string>() : values[n].dump(),
                              .ctx = static_cast<std::int64_t>(n + 1),
                              .ok = true,
                              .json = !text});
          }
          return frames;
        },
             std::move(silent)) {}

  // The scripts the frames were given, in order.
  std::vector<std::string> scripts() const { return bus_.scripts(); }

 private:
  ScriptedFrameBus bus_;
};

}  // namespace td::test
