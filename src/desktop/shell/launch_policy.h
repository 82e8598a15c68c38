#pragma once

// Start at login tied to the device mesh: on when this computer joins the user's Velk mesh, one
// question after it left, and never against a choice the user made in Settings.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "bridge/bridge.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

// The watch's pauses, its clock (RFC 3339 UTC with "+00:00") and the bridge app's two verbs; a
// test replaces them.
struct LaunchPolicyTiming {
  std::chrono::milliseconds first_poll{20000};
  std::chrono::milliseconds poll_every{45000};
  std::function<std::string()> now_rfc3339;
  std::function<bridge::Reply(const nlohmann::json& args)> mesh_status;
  std::function<bridge::Reply(const nlohmann::json& args)> notify_user;
};
base::Slot<LaunchPolicyTiming>& launch_policy_timing();

nlohmann::json load_launch_policy();
void save_launch_policy(nlohmann::json policy);
std::string launch_policy_note(const nlohmann::json& policy);
bool mesh_joined(const nlohmann::json& status);
void launch_policy_set_by_user(bool on);
// The Settings page's reading at start: `stored` is the setting it holds, taken as the user's own
// choice when no policy file exists yet. Applies what is in force and answers it.
nlohmann::json launch_policy_sync(bool stored);
// One evaluation of the policy for the observed membership.
void launch_policy_step(const shell::AppHandle& app, bool joined);
void start_launch_policy_watch(const shell::AppHandle& app);

}  // namespace td::desktop::parts
