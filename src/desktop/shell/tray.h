#pragma once

// The tray icon over the desktop's StatusNotifierItem protocol, its menu over dbusmenu, the
// actions of its rows and clicks, and the task that keeps the AI rows in step with the ready AIs.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

struct MenuEntry {
  std::string id;
  std::string label;
  bool operator==(const MenuEntry&) const = default;
};
// The menu table for these shown AIs; an absent row is a separator.
std::vector<std::optional<MenuEntry>> menu_rows(const std::vector<std::string>& shown_ais);
std::optional<MenuEntry> ai_entry(std::string_view key);

// What a menu event or an icon click asks for; dispatched by id alone. The annotate row's wait goes
// by the clock; a window brought forward is reported on `telemetry`.
enum class TrayButton { left, other };
void on_menu_event(const shell::AppHandle& app, std::string_view id, base::Clock& clock, telemetry::Sender& telemetry);
void on_tray_click(const shell::AppHandle& app, TrayButton button, base::Clock& clock, telemetry::Sender& telemetry);

// Whether the refresher asks the agent harness for a fresh catalog now.
bool should_fetch_catalog(std::optional<base::TimePoint> last_fetch, bool stale, bool kicked, base::TimePoint now);

void show_td_main_window(const shell::AppHandle& app, base::Clock& clock, telemetry::Sender& telemetry);
bool tray_host_present();
// The rules of tray_host_present after the bus: the session type, then a Wayland display.
bool tray_host_by_session();

// The tray icon's refresher and the quit it offers (the icon itself is the session bus's, one a
// process).
class Tray {
 public:
  struct Options {
    std::chrono::milliseconds first_pass{20000};
    std::chrono::milliseconds pass_limit{60000};
    std::chrono::milliseconds quit_release_limit{3000};
  };
  // The refresher and the quit wait on this clock, and the windows the icon brings forward are
  // reported on this sender; both outlive them (they copy the options).
  struct Boundaries {
    base::Clock& clock;
    telemetry::Sender& telemetry;
  };
  explicit Tray(Boundaries boundaries) : Tray(boundaries, Options{}) {}
  Tray(Boundaries boundaries, Options options) : boundaries_(boundaries), options_(options) {}

  std::expected<void, std::string> install(const shell::AppHandle& app);
  void quit_app(const shell::AppHandle& app);

 private:
  Boundaries boundaries_;
  Options options_;
};
// Signals the refresher (the icon was touched).
void tray_kick();

}  // namespace td::desktop::parts
