#pragma once

// What the sign-in reaches of other parts of the program, behind one slot so that a test can
// watch it: telemetry of the sign-in screen, the updater's identity change, the workspace's API
// key copies, the set-up banner, raising a window, and the live Claude sign-in window with the
// browser census the set-up pages ask about. Parts not in this build do nothing here; the
// page commands whose answer comes from another part answer "not available in this build" while
// theirs is not wired.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::cloud {

struct CloudHooks {
  // telemetry "signin_screen" with a state and, when given, a reason
  std::function<void(const std::string& state, const std::optional<std::string>& reason)> signin_screen;
  // the user's identity changed (updater, then telemetry's sign-in event)
  std::function<void(const std::string& user_id)> identity_changed;
  // this installation's id for the approval page
  std::function<std::string()> install_id;
  // carries a new session token into the workspace as its API key (detached)
  std::function<void(const std::string& token)> refresh_api_key_on_login;
  // removes the workspace's API key copies after a sign-out (detached)
  std::function<void()> clear_api_key_on_logout;
  // the set-up banner: shown at a level with a text, and taken down
  std::function<void(const shell::AppHandle&, const std::string& level, const std::string& text)> show_drama;
  std::function<void(const shell::AppHandle&)> clear_drama;
  // raises the window the program brings forward; false when there is none
  std::function<bool(const shell::AppHandle&)> raise_front_window;
  // forgets the remembered consent window after a finished sign-in and clears the live state
  std::function<void(const shell::AppHandle&)> close_last_consent_window;
  // The page commands of the live Claude sign-in window: its state {active, message, foreground,
  // can_raise, status}; whether a consent window is remembered (nothing is raised); dismissing
  // it; and which web browsers run {browser_open, foreground, count, titles, brand}. Unset: the
  // command is not available in this build.
  std::function<nlohmann::json()> claude_auth_live;
  std::function<bool()> claude_auth_bring_front;
  std::function<void()> claude_auth_dismiss;
  std::function<nlohmann::json()> auth_browser_state;
};

base::Slot<CloudHooks>& cloud_hooks();

// The workspace key clean-up after a sign-out: removes both API-key copies in the running
// workspace machine and logs how that went.
void clear_workspace_api_keys();

}  // namespace td::cloud
