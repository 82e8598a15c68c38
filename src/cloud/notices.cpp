#include "base/log.h"
#include "base/setup_flags.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "cloud/bridge_commands.h"
#include "cloud/cloud.h"

// Closing the main window on a desktop with a tray only hides it; the first few times the user is
// told, through the bridge app, that the application keeps running. The bridge app for Linux
// declines captions, so the notification after the refusal is what the user usually sees.

namespace td::cloud {

namespace {

constexpr unsigned kNotices = 5;

nlohmann::json caption() {
  return {{"duration", 12000},
          {"id", "td-close-to-tray"},
          {"position", "bottom-right"},
          {"reason", "You closed the Tessaren window; it keeps running in the tray"},
          {"size", "small"},
          {"text",
           "Tessaren is still running in your desktop's tray.\nTo close everything: open the tray icon's menu, Quit "
           "Tessaren."}};
}

nlohmann::json notification() {
  return {{"body",
           "Tessaren is still running in your desktop's tray, so Claude Code, Codex, Grok and other AIs can still use "
           "your workspace. To close everything: open the tray icon's menu, Quit Tessaren."},
          {"durationLong", true},
          {"onClick",
           {{"app", "td"},
            {"args", {{"method", "POST"}, {"path", "/window/show"}, {"timeoutSeconds", 15}}},
            {"command", "api"}}},
          {"title", "Tessaren is still running"}};
}

void explain(unsigned count) {
  if (base::setup_flag_or("close_notice_toast", false)) {
    const std::string toast = vb_outcome(bridge::send_command("notify_user", notification()));
    base::log("[window] close-to-tray explained ({}/{}) via vb toast: {}", count, kNotices, toast);
    return;
  }
  const std::string shown = vb_outcome(bridge::send_command("desktop_caption", caption()));
  base::log("[window] close-to-tray explained ({}/{}) via vb caption: {}", count, kNotices, shown);
  if (shown == "ok") return;
  const std::string toast = vb_outcome(bridge::send_command("notify_user", notification()));
  base::log("[window] close-to-tray explained ({}/{}) via vb toast after the caption was refused: {}", count, kNotices,
            toast);
}

}  // namespace

void explain_close_to_tray(const shell::AppHandle&, unsigned count) {
  base::spawn_blocking("close-to-tray-notice", [count] { explain(count); });
}

}  // namespace td::cloud
