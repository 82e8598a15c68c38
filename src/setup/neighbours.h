#pragma once

// What the set-up cascade, its banners and its helpers reach of other parts of the program,
// behind one slot so that a test can put stand-ins in their place. The fallbacks are the real
// workspace queries where the workspace module has them, the companion app's own client (which
// answers "not available in this build" until it lands), and honest "not available" answers for
// the rest; entry/services.cpp wires the real ones that live in later modules.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"
#include "telemetry/telemetry.h"

namespace td::setup {

struct Neighbours {
  // Whether the workspace machine is registered (blocking).
  std::function<std::expected<bool, std::string>()> machine_registered;
  // A pass line when the drive holding the machines has room, else the shortage text that
  // starts "disk-almost-full: " (blocking).
  std::function<std::expected<std::string, std::string>()> disk_check;
  // Starts the golden image download in the background; returns at once.
  std::function<void()> prefetch_golden_image;
  // The workspace summary; the cascade reads its boolean host_reachable (blocking).
  std::function<nlohmann::json()> status_summary;
  // The raw output of the last image import.
  std::function<std::string()> last_import_raw;

  // One verb to the companion bridge app with its arguments: the JSON answer or why not
  // (blocking).
  std::function<std::expected<nlohmann::json, std::string>(const std::string& verb, const nlohmann::json& args)>
      bridge_verb;

  // Starts or reuses a cloud sign-in intent: {auth_url?, token?} or why not (blocking).
  std::function<std::expected<nlohmann::json, std::string>(const shell::AppHandle& app, bool user_requested,
                                                            const std::string& reason)>
      auth_intent_start;
  // The cloud sign-in page's base URL, for an intent that names only its token.
  std::function<std::string()> signin_page_base;
  // Opens an address in a browser profile (blocking).
  std::function<std::expected<void, std::string>(const std::string& url, const std::string& browser,
                                                 const std::string& profile, bool fresh)>
      open_in_browser_profile;

  // Whether a browser sign-in callback on the loopback interface reaches the workspace
  // (blocking).
  std::function<telemetry::SigninReach()> signin_callback_probe;
  // The workspace's live networking mode as the runtime records it (blocking); empty when it
  // cannot tell.
  std::function<std::string()> live_networking_mode;
  // Records in the network-mode ledger that the editor loaded on mirrored networking.
  std::function<void()> note_editor_loaded_on_mirrored;

  // The screenshot after a successful step (step number, id, status); nothing unless
  // screenshot mode is on.
  std::function<boost::asio::awaitable<void>(const shell::AppHandle& app, std::uint32_t number, const std::string& id,
                                             const std::string& status)>
      capture_step_shot;
};

// Everything above has a fallback; a test changes the members it needs with base::ScopedInstall.
base::Slot<Neighbours>& neighbours();

}  // namespace td::setup
