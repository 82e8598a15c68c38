#pragma once

// The set-up steps' owner: what the step bodies wait on and read the time from (one clock), the
// limits of their waits, the gates they pass (which it makes on the same clock), and what the
// proving steps show the user and how they reload the editor. Made once at start; its table of
// bodies is what the step runner runs.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "cloud/session_check.h"
#include "cloud/sign_in_intents.h"
#include "core/ai/ai.h"
#include "control/loopback_preflight.h"
#include "core/telemetry/telemetry.h"
#include "net/http_client.h"
#include "setup/cascade/banners.h"
#include "setup/cascade/setup_helpers.h"
#include "setup/cascade/step_runner.h"
#include "setup/cascade/workspace_parts.h"
#include "setup/gates/editor_gates.h"
#include "setup/gates/link_gates.h"
#include "setup/gates/verification_battery.h"
#include "setup/steps/bring_up_steps.h"
#include "setup/steps/proving_steps.h"
#include "setup/steps/update_packages.h"
#include "workspace/services/api_key_files.h"
#include "workspace/services/service_signature.h"
#include "workspace/services/velk_services.h"
#include "workspace/services/workspace_relay.h"

namespace td::setup {

class SetupSteps {
 public:
  struct Options {
    BringUpOptions bring_up;
    ProvingOptions proving;
    UpdatePackagesOptions update_packages;
    EditorGates::Options editor_gates;
    LinkGates::Options link_gates;
    VerificationBattery::Options battery;
  };
  // The saved session's check, the cloud's sign-in intents, the census of the browsers running,
  // the sign-in banners, the sign-in window's reopening, the editor reloads of the proving steps
  // and the usage events of the sign-in wait; the real ones unless a test records them, but for the
  // reopening, which opens a browser: entry/ hands the program's (signin_window with the program's
  // URL opener), a test that reaches it its own. The intents' sign-in screens and the usage events
  // are sent by `sender`; the banners' watcher resumes the cascade on `waits` and `runner` with its
  // events sent by `sender`; the intents are `sign_in`'s (all live for the process).
  struct Signin {
    Signin(const workspace::ServiceWaits& waits, workspace::ManagementRunner& runner, telemetry::Sender& sender,
           cloud::SignInState& sign_in)
        : intents(cloud::program_sign_in_intents(sign_in, sender)),
          banners(waits, runner, sender),
          events(telemetry::program_cascade_recorder(sender)) {}

    cloud::SessionCheck session;
    cloud::SignInIntents intents;
    ai::BrowserCensus browsers;
    SigninBanners banners;
    SigninWindow window;
    EditorReload reload;
    telemetry::CascadeRecorder events;
  };
  // The workspace's services the steps bring up and check: the API key files, the relay's start
  // and its health with one restart, and the proof that code-server answers on its port; the
  // program's own unless a test hands stand-ins.
  struct Services {
    // What the program's relay start and signature check wait on, and the runner the key files and
    // the relay's held start go through; they live for the process.
    const workspace::ServiceWaits& waits;
    workspace::ManagementRunner& runner;
    workspace::ApiKeyFiles keys = workspace::program_api_key_files(runner);
    workspace::VelkServices velk = workspace::program_velk_services(runner, waits);
    workspace::RelayCheck relay;
    workspace::ServiceSignature signature = workspace::program_service_signature(waits);
  };
  // The clock, the sign-in's parts, the workspace's command runner the steps and their gates run
  // their commands on, the HTTP client of their requests on this computer, the check that the
  // host reaches a listener in the workspace (the program's, which entry installs), the
  // workspace's services, and the workspace's parts the steps and their gates reach (its
  // environment refresh, its machine's start, its image's checks, its network repair).
  struct Boundaries {
    base::Clock& clock;
    // What the workspace's services, its parts and the sign-in watcher's cascade wait on, and the
    // runner their machine commands go through; they live for the process.
    const workspace::ServiceWaits& waits;
    workspace::ManagementRunner& runner;
    // What the sign-in's screens and usage events are sent by; it lives for the process.
    telemetry::Sender& telemetry;
    // The cloud sign-in whose intents the sign-in steps start and read; it lives for the process.
    cloud::SignInState& sign_in;
    Signin signin{waits, runner, telemetry, sign_in};
    workspace::MachineExec exec;
    net::HttpClient http;
    std::function<control::LoopbackPreflightResult()> loopback = control::claude_auth_loopback_preflight;
    Services services = {.waits = waits, .runner = runner};
    WorkspaceParts workspace{waits, runner};
  };

  SetupSteps(Boundaries boundaries, Options options)
      : clock_(boundaries.clock),
        signin_(std::move(boundaries.signin)),
        exec_(std::move(boundaries.exec)),
        http_(std::move(boundaries.http)),
        loopback_(std::move(boundaries.loopback)),
        services_(std::move(boundaries.services)),
        workspace_(std::move(boundaries.workspace)),
        options_(std::move(options)),
        editor_gates_({.clock = clock_, .exec = exec_, .environment = workspace_.environment}, options_.editor_gates),
        link_gates_({.clock = clock_,
                     .editor = editor_gates_,
                     .exec = exec_,
                     .http = http_,
                     .environment = workspace_.environment},
                    options_.link_gates),
        battery_({.exec = exec_, .http = http_, .environment = workspace_.environment}, options_.battery) {}
  explicit SetupSteps(Boundaries boundaries) : SetupSteps(std::move(boundaries), Options()) {}
  SetupSteps(const SetupSteps&) = delete;
  SetupSteps& operator=(const SetupSteps&) = delete;

  // The runner's whole table: the bring-up bodies, the proving steps and the sample prompt, each
  // run by this object, which outlives the table.
  StepBodies bodies() const;

  const Options& options() const { return options_; }
  const Signin& signin() const { return signin_; }
  const workspace::MachineExec& exec() const { return exec_; }
  const net::HttpClient& http() const { return http_; }
  control::LoopbackPreflightResult loopback_preflight() const { return loopback_(); }
  const Services& services() const { return services_; }
  const WorkspaceParts& workspace() const { return workspace_; }
  base::Clock& clock() const { return clock_; }
  const EditorGates& editor_gates() const { return editor_gates_; }
  const LinkGates& link_gates() const { return link_gates_; }
  const VerificationBattery& battery() const { return battery_; }

  // A blocking body's pause, and a coroutine body's (dropping the step ends it).
  void pause(std::chrono::milliseconds wait) const { (void)clock_.block_for(wait); }
  boost::asio::awaitable<void> wait(std::chrono::milliseconds wait) const { co_await clock_.sleep_for(wait); }

 private:
  base::Clock& clock_;
  const Signin signin_;
  const workspace::MachineExec exec_;
  const net::HttpClient http_;
  const std::function<control::LoopbackPreflightResult()> loopback_;
  const Services services_;
  const WorkspaceParts workspace_;
  const Options options_;
  const EditorGates editor_gates_;
  const LinkGates link_gates_;
  const VerificationBattery battery_;
};

}  // namespace td::setup
