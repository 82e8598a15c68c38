#pragma once

// The Super+Alt+A shortcut that opens the annotate tool from anywhere: a custom key binding of the
// desktop (GNOME family or Cinnamon, through gsettings) that runs a small launcher script, which
// posts {"fire":true} to the control API's /annotate/hotkey.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/slot.h"
#include "shell/app_shell.h"

namespace td::desktop::parts {

enum class DesktopKind { gnome, cinnamon, unsupported };
DesktopKind desktop_kind(std::string_view xdg_current_desktop);

// gsettings' string-list text, both ways.
std::vector<std::string> parse_list(std::string_view text);
std::string fmt_list(const std::vector<std::string>& items);
// Whether a gsettings value names Super+Alt+A.
bool is_our_chord(std::string_view value);

// The launcher script's text (487 bytes).
std::string launcher_script();

// Registers (or removes) the binding and records the outcome; blocking, never on the main thread.
// Runs one at a time.
void hotkey_apply(bool enabled);
nlohmann::json hotkey_status();
// Stores the setting (annotate-hotkey.json), applies it and answers the status.
nlohmann::json hotkey_set(bool enabled);
// At start: the stored setting applied on a thread of its own, and the shortcut's event opens the
// tool.
void start_hotkeys(const shell::AppHandle& app);
// The stored setting: on unless the file says exactly {"enabled": false}.
bool stored_hotkey_setting();

// The gsettings runner; a test may put its own in place (empty: the real program).
struct GsettingsRunner {
  std::function<std::optional<std::string>(const std::vector<std::string>&)> run;
};
base::Slot<GsettingsRunner>& gsettings_runner();

}  // namespace td::desktop::parts
