#pragma once

// A frame bus whose frames answer as the test's function says, installed while it lives; every
// script sent to it is kept in order, with the contexts it was sent to. A script the test's second
// function calls silent gets no answer until the evaluation's time-out, as from a frame that hangs.
// Its frames are the editor's pages behind the editor's front: while it lives, this process counts
// as holding the editor's port (the published one at each evaluation), as the front would.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/slot.h"
#include "base/tasks.h"
#include "support/editor_front.h"
#include "support/published_ports.h"
#include "webview/eval/frame_eval.h"
#include "support/installed_frame_bus.h"

namespace td::test {

class ScriptedFrameBus {
 public:
  using Frames = std::function<std::vector<webview::FrameEval>(const std::string& script)>;
  // The same, told which contexts the script was sent to (empty: every live frame).
  using TargetedFrames =
      std::function<std::vector<webview::FrameEval>(const std::string& script, const std::vector<std::int64_t>& ids)>;
  using Silent = std::function<bool(const std::string& script)>;
  explicit ScriptedFrameBus(Frames frames, Silent silent = nullptr)
      : ScriptedFrameBus(frames ? TargetedFrames([frames = std::move(frames)](const std::string& script,
                                                                              const std::vector<std::int64_t>&) {
          return frames(script);
        })
                                : TargetedFrames(),
                         std::move(silent)) {}
  explicit ScriptedFrameBus(TargetedFrames frames, Silent silent = nullptr) {
    std::lock_guard lock(mutex());
    frames_of() = std::move(frames);
    silent_of() = std::move(silent);
    sent().clear();
    sent_to().clear();
  }
  ~ScriptedFrameBus() {
    std::lock_guard lock(mutex());
    frames_of() = nullptr;
    silent_of() = nullptr;
    release_editor_port();
  }
  ScriptedFrameBus(const ScriptedFrameBus&) = delete;
  ScriptedFrameBus& operator=(const ScriptedFrameBus&) = delete;

  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex());
    return sent();
  }
  // The contexts each script of scripts() went to (empty: every live frame).
  std::vector<std::vector<std::int64_t>> targets() const {
    std::lock_guard lock(mutex());
    return sent_to();
  }

 private:
  // The evaluator is a plain function, so what it answers lives here, one bus at a time.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static TargetedFrames& frames_of() {
    static TargetedFrames frames;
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
  static std::vector<std::vector<std::int64_t>>& sent_to() {
    static std::vector<std::vector<std::int64_t>> ids;
    return ids;
  }
  static boost::asio::awaitable<std::vector<webview::FrameEval>> evaluate(std::string script, std::vector<std::int64_t> ids,
                                                                          std::uint64_t timeout_secs) {
    hold_published_editor_port();
    std::vector<webview::FrameEval> frames;
    bool silent = false;
    {
      std::lock_guard lock(mutex());
      sent().push_back(script);
      sent_to().push_back(ids);
      silent = silent_of() && silent_of()(script);
      if (!silent && frames_of()) frames = frames_of()(script, ids);
    }
    if (silent) co_await base::sleep_for(std::chrono::seconds(timeout_secs == 0 ? 1 : timeout_secs));
    co_return frames;
  }

  base::ScopedInstall<webview::FrameBus> installed_{td::test::frame_bus_slot(), bus()};

 public:
  // The scripted frames as the frame bus an owner is handed (the same frames the slot answers with).
  static webview::FrameBus bus() { return webview::FrameBus{&ScriptedFrameBus::evaluate, published_ports()}; }
};

}  // namespace td::test
