#pragma once

// A frame bus whose frames answer as the test's function says, installed while it lives; every
// script sent to it is kept in order. A script the test's second function calls silent gets no
// answer until the evaluation's time-out, as from a frame that hangs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "base/tasks.h"
#include "webview/eval/frame_eval.h"

namespace td::test {

class ScriptedFrameBus {
 public:
  using Frames = std::function<std::vector<webview::FrameEval>(const std::string& script)>;
  using Silent = std::function<bool(const std::string& script)>;
  explicit ScriptedFrameBus(Frames frames, Silent silent = nullptr) {
    std::lock_guard lock(mutex());
    frames_of() = std::move(frames);
    silent_of() = std::move(silent);
    sent().clear();
  }
  ~ScriptedFrameBus() {
    std::lock_guard lock(mutex());
    frames_of() = nullptr;
    silent_of() = nullptr;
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
  static Silent& silent_of() {
    static Silent silent;
    return silent;
  }
  static std::vector<std::string>& sent() {
    static std::vector<std::string> scripts;
    return scripts;
  }
  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script, std::vector<std::int64_t>,
                                                                          std::uint64_t timeout_secs) {
    std::vector<webview::FrameEval> frames;
    bool silent = false;
    {
      std::lock_guard lock(mutex());
      sent().push_back(script);
      silent = silent_of() && silent_of()(script);
      if (!silent && frames_of()) frames = frames_of()(script);
    }
    if (silent) co_await base::sleep_for(std::chrono::seconds(timeout_secs == 0 ? 1 : timeout_secs));
    co_return frames;
  }

  base::ScopedInstall<webview::FrameBus> installed_{webview::frame_bus(), webview::FrameBus{&ScriptedFrameBus::evaluate}};
};

}  // namespace td::test
