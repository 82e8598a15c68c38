#pragma once

// A frame bus whose frames answer as the test's function says, installed while it lives; every
// script sent to it is kept in order.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

class ScriptedFrameBus {
 public:
  using Frames = std::function<std::vector<webview::FrameEval>(const std::string& script)>;
  explicit ScriptedFrameBus(Frames frames) {
    std::lock_guard lock(mutex());
    frames_of() = std::move(frames);
    sent().clear();
  }
  ~ScriptedFrameBus() {
    std::lock_guard lock(mutex());
    frames_of() = nullptr;
  }
  ScriptedFrameBus(const ScriptedFrameBus&) = delete;
  ScriptedFrameBus& operator=(const ScriptedFrameBus&) = delete;

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex());
    return sent();
  }

 private:
  // The evaluator is a plain function, so what it answers lives here, one bus at a time.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static Frames& frames_of() {
    static Frames frames;
    return frames;
  }
  static std::vector<std::string>& sent() {
    static std::vector<std::string> scripts;
    return scripts;
  }
  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script, std::vector<std::int64_t>,
                                                                          std::uint64_t) {
    std::vector<webview::FrameEval> frames;
    {
      std::lock_guard lock(mutex());
      sent().push_back(script);
      if (frames_of()) frames = frames_of()(script);
    }
    co_return frames;
  }

  base::ScopedInstall<webview::FrameBus> installed_{webview::frame_bus(), webview::FrameBus{&ScriptedFrameBus::evaluate}};
};

}  // namespace td::test
