#pragma once

// The two gates the last set-up step passes before it opens the Welcome page through the editor
// page's live link: the live link itself (an editor page holds the layout's event stream, as the
// proxy's /health counts it) and the layout sync (the proxy holds the editor's layout, seen from
// this computer and from inside the workspace). Each writes a live log of its own and answers that
// log's whole text, as success when it passed and as the error when it failed; a failure's last
// line ends in "HALTING". They block: the step body runs on the blocking pool. Every pause goes
// through the clock the gates were handed, and every request limit comes from their options.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "base/port_config.h"
#include "base/clock.h"
#include "net/http_client.h"
#include "setup/gates/editor_gates.h"
#include "setup/cascade/step_runner.h"
#include "shell/app_shell.h"
#include "workspace/network/environment_refresh.h"

namespace td::setup {


// An HTTP answer whatever its status.
struct HttpAnswer {
  long status = 0;
  std::string body;
};
using HttpOutcome = std::expected<HttpAnswer, std::string>;

// GET of one of the proxy's routes (/health, the editor layout API), and POST of a JSON body to
// the control API's demo driver, through the HTTP client handed in.
HttpOutcome proxy_get(const net::HttpClient& http, const std::string& url, std::chrono::milliseconds limit);
HttpOutcome demo_post(const net::HttpClient& http, const std::string& url, const std::string& json,
                      std::chrono::milliseconds limit);

class LinkGates {
 public:
  struct Options {
    std::chrono::milliseconds live_link_pause{2500};  // before each of the live link's 16 attempts (~40 s)
    std::chrono::milliseconds sync_pause{2000};       // in each of the layout sync's 16 passes (~32 s)
    std::chrono::milliseconds request_limit{8000};    // each request to the proxy
    // open-welcome: before each of its 5 tries, between each try's 5 looks at the tabs, and the
    // limit of each request to the demo driver.
    std::chrono::milliseconds welcome_try_pause{700};
    std::chrono::milliseconds welcome_check_pause{1000};
    std::chrono::milliseconds demo_limit{30000};
  };
  // The editor gates (both gates first make sure the editor's API is live), the workspace's
  // command runner the layout sync reads the workspace's side with, and the HTTP client of the
  // requests to the proxy and the demo driver, and the environment refresh the layout sync
  // rewrites the workspace's ports with (and learns the workspace's address from).
  struct Boundaries {
    base::Clock& clock;
    const EditorGates& editor;
    workspace::MachineExec exec;
    net::HttpClient http;
    workspace::EnvironmentRefresh environment{};
  };
  LinkGates(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        editor_(boundaries.editor),
        exec_(std::move(boundaries.exec)),
        http_(std::move(boundaries.http)),
        environment_(std::move(boundaries.environment)),
        options_(options) {}
  explicit LinkGates(Boundaries boundaries) : LinkGates(boundaries, Options()) {}
  LinkGates(const LinkGates&) = delete;
  LinkGates& operator=(const LinkGates&) = delete;

  // Live log "ensure-sse": waits about 40 s for an editor page to hold the live link.
  StepResult precheck_live_link(const shell::AppHandle& app) const;

  // Live log "verify-workspace": about 32 s of proving that the proxy holds the editor's layout.
  StepResult precheck_workspace_synced(const shell::AppHandle& app) const;

  const Options& options() const { return options_; }
  const EditorGates& editor() const { return editor_; }
  const net::HttpClient& http() const { return http_; }
  void pause(std::chrono::milliseconds wait) const { (void)clock_.block_for(wait); }

 private:
  base::Clock& clock_;
  const EditorGates& editor_;
  const workspace::MachineExec exec_;
  const net::HttpClient http_;
  const workspace::EnvironmentRefresh environment_;
  const Options options_;
};

}  // namespace td::setup
