#pragma once

// Whether a browser on this computer reaches a listener inside the workspace machine on
// 127.0.0.1, which the AI agents' browser sign-ins finish through (when it does not, the user
// pastes a code instead). A short-lived listener is started in the workspace with a random port
// and token and fetched from here. The verdict is kept for 600 s. Blocking: call it from the
// blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/slot.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::cloud {

class SigninCallbackProbe {
 public:
  struct Options {
    std::chrono::milliseconds request_limit{3000};
    std::chrono::milliseconds retry_pause{700};
    std::chrono::seconds verdict_life{600};
  };
  struct Boundaries {
    base::Clock& clock;
    // Runs a shell command in the workspace within its limit in seconds.
    std::function<workspace::RouteResult(const std::string& command, std::uint64_t limit_secs)> run_in_workspace;
  };
  explicit SigninCallbackProbe(Boundaries boundaries) : SigninCallbackProbe(std::move(boundaries), Options{}) {}
  SigninCallbackProbe(Boundaries boundaries, Options options)
      : boundaries_(std::move(boundaries)), options_(options) {}

  // true reachable, false not; none when the listener could not be started.
  std::optional<bool> probe();
  // The kept verdict while it is younger than the verdict life.
  std::optional<bool> cached() const;

 private:
  struct Verdict {
    bool reachable = false;
    base::TimePoint at;
  };

  Boundaries boundaries_;
  Options options_;
  mutable std::mutex mutex_;
  std::optional<Verdict> verdict_;
};

// The probe as set-up asks it (the entry puts the one probe of the program here); a test puts
// its own verdict here.
struct SigninProbe {
  std::function<std::optional<bool>()> run;
};
base::Slot<SigninProbe>& signin_probe();

}  // namespace td::cloud
