#pragma once

// Start at login tied to the device mesh: on when this computer joins the user's Velk mesh, one
// question after it left, and never against a choice the user made in Settings.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/bridge/bridge.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

nlohmann::json load_launch_policy();
void save_launch_policy(nlohmann::json policy);
std::string launch_policy_note(const nlohmann::json& policy);
bool mesh_joined(const nlohmann::json& status);

class LaunchPolicy {
 public:
  // The watch's pauses.
  struct Options {
    std::chrono::milliseconds first_poll{20000};
    std::chrono::milliseconds poll_every{45000};
  };
  // The clock (its wall time is written as RFC 3339 UTC with "+00:00") and the bridge app's two
  // verbs.
  struct Boundaries {
    base::Clock& clock;
    std::function<bridge::Reply(const nlohmann::json& args)> mesh_status;
    std::function<bridge::Reply(const nlohmann::json& args)> notify_user;
  };
  // The verbs as the bridge app answers them.
  static Boundaries bridge_app(base::Clock& clock);

  explicit LaunchPolicy(Boundaries boundaries) : LaunchPolicy(std::move(boundaries), Options{}) {}
  LaunchPolicy(Boundaries boundaries, Options options) : boundaries_(std::move(boundaries)), options_(options) {}

  void set_by_user(bool on);
  // The Settings page's reading at start: `stored` is the setting it holds, taken as the user's
  // own choice when no policy file exists yet. Applies what is in force and answers it.
  nlohmann::json sync(bool stored);
  // One evaluation of the policy for the observed membership.
  void step(const shell::AppHandle& app, bool joined);
  void start_watch(const shell::AppHandle& app);

 private:
  std::string now_rfc3339() const;

  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::desktop::parts
