#pragma once

// The control routes that read and steer set-up from outside the page: the composite status,
// the derived state text, the opt-in flags, the step trigger, the set-up panel and the
// UI-visible virgin reset. Steps and resets never start here: the routes show the panel and
// queue a trigger record that the launch-time trigger watcher carries out.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/workspace/exec/code_server_liveness.h"
#include "core/workspace/exec/machine_queries.h"
#include "webview/eval/frame_eval.h"

namespace td::setup {

// What the routes below wait on: the clock of their pauses and of the trigger records' times; how
// the status asks whether the machine is registered and running and whether code-server answers
// (the program's own by default); and the frame bus the countdown reaches the main page over when
// no context answers the page-evaluation route.
class SetupStateRoutes {
 public:
  // The pauses that let the page mount the panel before anything is asked of it.
  struct Options {
    std::chrono::milliseconds step_panel_mount{1500};
    std::chrono::milliseconds virgin_panel_shown{1300};
    std::chrono::milliseconds wipe_banner_shown{600};
    // Each of the countdown's requests to the page-evaluation route, which bounds its own
    // evaluation; this only keeps a stuck connection from holding the request for ever.
    std::chrono::milliseconds countdown_request{30000};
  };
  struct Boundaries {
    base::Clock& clock;
    workspace::CodeServerLiveness liveness{};
    workspace::MachineQueries queries{};
    webview::FrameBus frames;
  };
  SetupStateRoutes(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        liveness_(std::move(boundaries.liveness)),
        queries_(std::move(boundaries.queries)),
        frames_(std::move(boundaries.frames)),
        options_(options) {}
  explicit SetupStateRoutes(Boundaries boundaries) : SetupStateRoutes(boundaries, Options()) {}
  SetupStateRoutes(const SetupStateRoutes&) = delete;
  SetupStateRoutes& operator=(const SetupStateRoutes&) = delete;

  base::Clock& clock() const { return clock_; }
  const workspace::CodeServerLiveness& liveness() const { return liveness_; }
  const workspace::MachineQueries& queries() const { return queries_; }
  const webview::FrameBus& frames() const { return frames_; }
  const Options& options() const { return options_; }

 private:
  base::Clock& clock_;
  const workspace::CodeServerLiveness liveness_;
  const workspace::MachineQueries queries_;
  const webview::FrameBus frames_;
  const Options options_;
};

// The step id of POST /setup/step/<id>: the path after "/setup/step/" (stripped as often as it
// repeats); none when it is empty, holds "/", a control character, or is longer than 128 bytes
// (the id reaches the log as sent).
std::optional<std::string> step_id_from_path(std::string_view path);

// Whether a flag name may be stored: [A-Za-z0-9_.-]{1,64}.
bool setup_flag_name_ok(std::string_view name);

// The set-up state, flags, trigger and panel routes, answered with `routes`, which outlives them.
void install_setup_state_routes(SetupStateRoutes& routes);

}  // namespace td::setup
