#pragma once

// A frame bus whose editor frames answer as the test says: the frames' answers to a script are
// what the test's function gives for it, one editor web-view frame (context ids 1, 2, …, or the
// listed ones for a script sent to listed frames) per answer; a JSON text answer is the frame's
// string result, any other value its JSON text. A script the test's second function calls silent
// gets no answer until the evaluation's time-out.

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
  // The same, told which contexts the script was sent to (empty: every live frame); the answers to
  // a script sent to listed contexts are those frames' own, in the listed order.
  using TargetedAnswers =
      std::function<std::vector<nlohmann::json>(const std::string& script, const std::vector<std::int64_t>& ids)>;
  explicit EditorFramesBus(Answers answers, ScriptedFrameBus::Silent silent = nullptr)
      : EditorFramesBus(TargetedAnswers([answers = std::move(answers)](const std::string& script,
                                                                        const std::vector<std::int64_t>&) {
                          return answers(script);
                        }),
                        std::move(silent)) {}
  explicit EditorFramesBus(TargetedAnswers answers, ScriptedFrameBus::Silent silent = nullptr)
      : bus_(ScriptedFrameBus::TargetedFrames([answers = std::move(answers)](const std::string& script,
                                                                             const std::vector<std::int64_t>& ids) {
          const std::vector<nlohmann::json> values = answers(script, ids);
          std::vector<webview::FrameEval> frames;
          for (std::size_t n = 0; n < values.size(); ++n) {
            const bool text = values[n].is_string();
            const std::int64_t ctx = n < ids.size() ? ids[n] : static_cast<std::int64_t>(n + 1);
            const std::string origin = "vscode-webview://chat-" + std::to_string(ctx);
            frames.push_back({.origin = origin,
                              .url = origin + "/index.html",
                              .value = text ? values[n].get<std::string>() : values[n].dump(),
                              .ctx = ctx,
                              .ok = true,
                              .json = !text});
          }
          return frames;
        }),
             std::move(silent)) {}

  // The scripts the frames were given, in order.
  std::vector<std::string> scripts() const { return bus_.scripts(); }
  // These frames as the frame bus an owner is handed.
  static webview::FrameBus bus() { return ScriptedFrameBus::bus(); }

 private:
  ScriptedFrameBus bus_;
};

}  // namespace td::test
