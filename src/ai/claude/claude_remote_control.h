#pragma once

// Claude Code's Remote Control, brought to a wanted state. The panel's "/remote-control" command
// is a toggle, so the state is read from the page first and the command goes out only when it
// differs; calling again never turns an active session off.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "webview/eval/frame_eval.h"
#include "webview/eval/context_eval.h"

namespace td::ai {

enum class RcActive { on, off, unknown };

struct RcState {
  RcActive active = RcActive::unknown;
  std::optional<std::string> url;  // the last Remote Control link the page shows
};

// How often and how many times the page is read again after the command; tests shorten the wait.
struct RemoteControlTiming {
  std::chrono::milliseconds confirm_every{1'000};
  int confirms = 12;
};

// The page probe, whole.
std::string claude_rc_probe_js();

// The state the frames' probe answers give: the first answer that is not {"skip": true} decides.
RcState rc_state_of(const std::vector<webview::ContextAnswer>& answers);

// The state in `context`, or in every live frame without one; never fails.
boost::asio::awaitable<RcState> claude_rc_state(const webview::FrameBus& frames, std::optional<std::int64_t> context);

// Brings Remote Control to `enable`, sending the command at most once; never fails. The reads that
// confirm it wait on `clock`.
boost::asio::awaitable<nlohmann::json> claude_remote_control(const webview::FrameBus& frames,
                                                             std::optional<std::string> name,
                                                             std::optional<std::int64_t> context, bool enable,
                                                             RemoteControlTiming timing, base::Clock& clock);

}  // namespace td::ai
