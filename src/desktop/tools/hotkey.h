#pragma once

// The Super+Alt+A shortcut that opens the annotate tool from anywhere: a custom key binding of the
// desktop (GNOME family or Cinnamon, through gsettings) that runs a small launcher script, which
// posts {"fire":true} to the control API's /annotate/hotkey.

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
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

// The stored setting: on unless the file says exactly {"enabled": false}.
bool stored_hotkey_setting();

// A run of gsettings with these arguments: its trimmed output, none when it failed.
using Gsettings = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;
std::optional<std::string> run_gsettings(const std::vector<std::string>& args);

// The shortcut's binding in the desktop's settings and what became of it.
class Hotkeys {
 public:
  struct Boundaries {
    Gsettings gsettings = run_gsettings;
  };
  // The tool the shortcut opens waits on the clock, which outlives this object.
  explicit Hotkeys(base::Clock& clock) : Hotkeys(clock, Boundaries{}) {}
  Hotkeys(base::Clock& clock, Boundaries boundaries) : clock_(clock), boundaries_(std::move(boundaries)) {}

  // Registers (or removes) the binding and records the outcome; blocking, never on the main
  // thread. Runs one at a time.
  void apply(bool enabled);
  nlohmann::json status() const;
  // Stores the setting (annotate-hotkey.json), applies it and answers the status.
  nlohmann::json set(bool enabled);
  // At start: the stored setting applied on a thread of its own, and the shortcut's event opens
  // the tool.
  void start(const shell::AppHandle& app);

 private:
  struct State {
    bool registered = false;
    bool taken = false;
    std::string method;
    std::string taken_by;
  };
  void set_state(State next);

  base::Clock& clock_;
  Boundaries boundaries_;
  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<bool> enabled_{true};
  // Each run reads a desktop list and writes it back: two at once could lose one's change.
  std::mutex apply_mutex_;
};

}  // namespace td::desktop::parts
