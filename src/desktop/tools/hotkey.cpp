/*
 * Registers a desktop-wide Super+Alt+A shortcut through gsettings, so that the desktop runs a
 * launcher script when the keys are pressed. Both start and set lead to Hotkeys::apply, which
 * picks the desktop kind, looks for another owner of the chord, writes the script, fills in the
 * shortcut's entry and last adds that entry to the desktop's list. The result is kept as a State,
 * which status reads without waiting for a run in progress. The press itself comes back as a shell
 * event, and the listener that start installs opens the annotate tool.
 */
#include "desktop/tools/hotkey.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/tools/annotate.h"
#include "desktop/tools/clipboard.h"
#include "desktop/tools/scripts.h"
#include "shell/shell.h"

namespace td::desktop::parts {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kChord = "Super+Alt+A";
constexpr std::string_view kBinding = "<Super><Alt>a";
// GNOME's list holds full paths and Cinnamon's holds bare ids, hence two identities for one
// shortcut. Both must stay the same between releases: remove and find_taker recognise our entry by
// exact text, so a changed value would leave the old entry behind and make it look like a foreign
// one.
constexpr std::string_view kId = "velk-tessaren-annotate";
constexpr std::string_view kName = "Velk Tessaren: Annotate";
constexpr std::string_view kGnomeSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr std::string_view kGnomePath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/velk-tessaren-annotate/";
constexpr std::string_view kCinnamonSchema = "org.cinnamon.desktop.keybindings";

// The launcher the keybinding runs is scripts/annotate_hotkey.sh (annotate_hotkey_script()).

}  // namespace

// A failed launch and a failing exit both give no value, so callers cannot tell them apart. A
// successful "set" prints nothing and gives an empty string, which still counts as a value; apply
// relies on that to test for success.
std::optional<std::string> run_gsettings(const std::vector<std::string>& args) {
  base::ChildLaunch launch;
  launch.argv = {"gsettings"};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto result = base::run(launch, std::chrono::seconds(30));
  if (!result || !result->success()) return std::nullopt;
  return std::string(base::trim_white_space(base::utf8_lossy(result->out)));
}

namespace {

std::string method_of(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::gnome: return "gsettings";
    case DesktopKind::cinnamon: return "gsettings-cinnamon";
    default: return "none";
  }
}

// An unset variable becomes an empty string, which desktop_kind classes as unsupported.
std::string current_desktop() {
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  return value ? value : "";
}

std::string list_schema(DesktopKind kind) {
  return std::string(kind == DesktopKind::gnome ? kGnomeSchema : kCinnamonSchema);
}
std::string list_key(DesktopKind kind) { return kind == DesktopKind::gnome ? "custom-keybindings" : "custom-list"; }
std::string own_entry(DesktopKind kind) { return std::string(kind == DesktopKind::gnome ? kGnomePath : kId); }
// These schemas have no fixed path, so gsettings wants "schema:path". A GNOME entry already is the
// path; a Cinnamon id such as custom0 is set into one, ending in /custom-keybindings/custom0/.
std::string entry_schema(DesktopKind kind, std::string_view entry) {
  if (kind == DesktopKind::gnome) return fmt::format("{}.custom-keybinding:{}", kGnomeSchema, entry);
  return fmt::format("{}.custom-keybinding:/org/cinnamon/desktop/keybindings/custom-keybindings/{}/", kCinnamonSchema,
                     entry);
}

// No value means the list could not be read, which is different from an empty list: whoever writes
// the list back must keep the two apart, or the user's other shortcuts would be lost.
std::optional<std::vector<std::string>> read_list(const Gsettings& gs, DesktopKind kind) {
  auto text = gs({"get", list_schema(kind), list_key(kind)});
  if (!text) return std::nullopt;
  return parse_list(*text);
}

// Best effort: results are ignored, and a list that cannot be read is left untouched. Under GNOME
// the entry's own three keys are reset as well; under Cinnamon it only leaves the list.
void remove(const Gsettings& gs, DesktopKind kind) {
  if (kind == DesktopKind::unsupported) return;
  if (auto list = read_list(gs, kind)) {
    std::erase(*list, own_entry(kind));
    (void)gs({"set", list_schema(kind), list_key(kind), fmt_list(*list)});
  }
  if (kind == DesktopKind::gnome) {
    const std::string schema = entry_schema(kind, kGnomePath);
    for (const char* key : {"name", "command", "binding"}) (void)gs({"reset", schema, key});
  }
}

// Describes the first other owner of the chord, built-in shortcuts before custom ones. A schema
// that cannot be listed is skipped, since not every desktop version has all of them.
std::optional<std::string> find_taker(const Gsettings& gs, DesktopKind kind) {
  const std::vector<std::string> schemas =
      kind == DesktopKind::gnome
          ? std::vector<std::string>{"org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",
                                     "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings",
                                     std::string(kGnomeSchema)}
          : std::vector<std::string>{"org.cinnamon.desktop.keybindings.wm",
                                     "org.cinnamon.desktop.keybindings.media-keys"};
  for (const std::string& schema : schemas) {
    auto listing = gs({"list-recursively", schema});
    if (!listing) continue;
    for (std::string_view line : base::split_lines(*listing)) {
      // A line reads "schema key value", and the value may hold spaces itself, so only the first
      // two spaces split it. From "org.gnome.desktop.wm.keybindings close ['<Alt>F4']" the key is
      // close and the value is all that follows.
      const auto first = line.find(' ');
      if (first == std::string_view::npos) continue;
      const auto second = line.find(' ', first + 1);
      if (second == std::string_view::npos) continue;
      if (is_our_chord(line.substr(second + 1))) {
        return fmt::format("{} {}", schema, line.substr(first + 1, second - first - 1));
      }
    }
  }
  // Treating an unreadable list as empty is fine here, because this list is only searched and not
  // written back.
  const auto list = read_list(gs, kind).value_or(std::vector<std::string>{});
  for (const std::string& entry : list) {
    // Without this skip, the binding left by an earlier run would count as a taker, and apply
    // would remove it.
    if (entry == own_entry(kind)) continue;
    const std::string schema = entry_schema(kind, entry);
    auto binding = gs({"get", schema, "binding"});
    if (!binding || !is_our_chord(*binding)) continue;
    auto name = gs({"get", schema, "name"});
    return fmt::format("custom shortcut {}", name ? *name : (kind == DesktopKind::gnome ? "" : entry));
  }
  return std::nullopt;
}

fs::path script_path() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/tmp") / ".local/share/velk-tessaren/annotate-hotkey";
}

// Returns the problem, so no value means success. The file is rewritten on each call, which brings
// an older launcher up to date.
std::optional<std::string> write_script() {
  const fs::path path = script_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::system_error_text(errno);
  out << annotate_hotkey_script();
  // Closing flushes the buffer, so a full disk may show only in the check that follows.
  out.close();
  if (!out) return base::system_error_text(errno);
  ::chmod(path.c_str(), 0755);
  return std::nullopt;
}

fs::path setting_file() { return base::dirs_path_pub("annotate-hotkey.json"); }

}  // namespace

// The variable can be a colon-separated list, so names are searched for inside it: "ubuntu:GNOME"
// gives gnome. Cinnamon is tested first and wins when a value names both families.
DesktopKind desktop_kind(std::string_view xdg_current_desktop) {
  const std::string lower = base::to_lower(xdg_current_desktop);
  if (lower.find("cinnamon") != std::string::npos) return DesktopKind::cinnamon;
  for (const char* name : {"gnome", "unity", "ubuntu", "budgie"}) {
    if (lower.find(name) != std::string::npos) return DesktopKind::gnome;
  }
  return DesktopKind::unsupported;
}

// An empty list is printed as "@as []": dropping the type prefix, the blanks and the brackets
// leaves nothing, and the result is empty. "['a', 'b']" gives a and b.
std::vector<std::string> parse_list(std::string_view text) {
  while (text.starts_with("@as")) text.remove_prefix(3);
  text = base::trim_white_space(text);
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = base::trim_white_space(piece);
    while (piece.starts_with('\'')) piece.remove_prefix(1);
    while (piece.ends_with('\'')) piece.remove_suffix(1);
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

// Items are quoted and an empty vector gives "[]", which gsettings accepts because the key's type
// is already known.
std::string fmt_list(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += fmt::format("'{}'", item);
  }
  return fmt::format("[{}]", joined);
}

// Cutting at commas and brackets lets one loop take both a single string and a list. For
// "['<Alt><Super>A']" the only piece left is <Alt><Super>A, which lower-cased gives the modifiers
// alt and super and the key a, so it matches.
bool is_our_chord(std::string_view value) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto cut = value.find_first_of(",[]", start);
    std::string_view piece = value.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    // One past the end makes the loop condition fail after the last piece.
    start = cut == std::string_view::npos ? value.size() + 1 : cut + 1;
    piece = base::trim_white_space(piece);
    while (!piece.empty() && (piece.front() == '\'' || piece.front() == '"')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) piece.remove_suffix(1);
    if (piece.empty()) continue;
    std::string rest = base::to_lower(piece);
    std::vector<std::string> modifiers;
    bool broken = false;
    while (rest.starts_with('<')) {
      const auto close = rest.find('>');
      // An unclosed bracket spoils only this piece; the remaining ones are still examined.
      if (close == std::string::npos) {
        broken = true;
        break;
      }
      modifiers.push_back(rest.substr(1, close - 1));
      rest.erase(0, close + 1);
    }
    if (broken) continue;
    // Sorting makes the order of modifiers irrelevant, while the exact comparison still rejects a
    // chord with an extra one such as <Shift>.
    std::sort(modifiers.begin(), modifiers.end());
    if (rest == "a" && modifiers == std::vector<std::string>{"alt", "super"}) return true;
  }
  return false;
}

std::string launcher_script() { return std::string(annotate_hotkey_script()); }

// Uses its own mutex rather than apply_mutex_, so status can answer while apply waits for
// gsettings.
void Hotkeys::set_state(State next) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(next);
}

void Hotkeys::apply(bool enabled) {
  std::lock_guard serial(apply_mutex_);
  const Gsettings& gs = boundaries_.gsettings;
  const std::string desktop = current_desktop();
  const DesktopKind kind = desktop_kind(desktop);
  const std::string method = method_of(kind);
  if (kind == DesktopKind::unsupported) {
    // The fields are registered, taken, method and taken_by, in that order.
    set_state({false, false, "none", ""});
    base::log("[annotate] {}: no keybinding support for this desktop ({})", kChord, desktop);
    return;
  }
  if (!enabled) {
    remove(gs, kind);
    set_state({false, false, method, ""});
    base::log("[annotate] {} off: keybinding removed", kChord);
    return;
  }
  // Our own binding is withdrawn too, as another shortcut may have been given the chord since an
  // earlier run.
  if (auto taker = find_taker(gs, kind)) {
    remove(gs, kind);
    set_state({false, true, method, *taker});
    base::log("[annotate] {} is taken by {}: not overwriting it", kChord, *taker);
    return;
  }
  // Written before any setting names it, so the registered command has a file to run.
  if (auto problem = write_script()) {
    set_state({false, false, method, ""});
    base::log("[annotate] hotkey helper: {}", *problem);
    return;
  }
  const std::string schema = entry_schema(kind, own_entry(kind));
  // GNOME's binding key is one string, Cinnamon's a list of strings.
  const std::string binding = kind == DesktopKind::gnome ? std::string(kBinding) : fmt::format("['{}']", kBinding);
  // Stops at the first failure. The entry is complete before the list names it, so the desktop is
  // not pointed at a half-filled shortcut.
  const bool set = gs({"set", schema, "name", std::string(kName)}) &&
                   gs({"set", schema, "command", script_path().string()}) && gs({"set", schema, "binding", binding});
  bool registered = false;
  if (set) {
    // An unreadable list is never written back as one holding only our entry.
    if (auto list = read_list(gs, kind)) {
      // apply runs at every start, so the entry is usually there already and must not be added
      // twice.
      if (std::find(list->begin(), list->end(), own_entry(kind)) == list->end()) list->push_back(own_entry(kind));
      registered = gs({"set", list_schema(kind), list_key(kind), fmt_list(*list)}).has_value();
    }
  }
  set_state({registered, false, method, ""});
  base::log("[annotate] {} keybinding via {}: registered={}", kChord, method, registered);
}

// "enabled" is the wish and "registered" the outcome, so they can differ. During a run the
// previous outcome is shown.
json Hotkeys::status() const {
  State now;
  {
    std::lock_guard lock(state_mutex_);
    now = state_;
  }
  return json{{"ok", true},
              {"enabled", enabled_.load()},
              {"key", kChord},
              {"registered", now.registered},
              {"taken", now.taken},
              {"taken_by", now.taken_by.empty() ? json(nullptr) : json(now.taken_by)},
              {"method", now.method}};
}

bool stored_hotkey_setting() {
  auto text = base::read_text_file(setting_file());
  if (!text) return true;
  // With exceptions off, broken JSON yields a discarded value, which is not an object, so the
  // setting reads as on.
  const json saved = json::parse(*text, nullptr, false);
  if (!saved.is_object()) return true;
  const auto it = saved.find("enabled");
  return !(it != saved.end() && it->is_boolean() && !it->get<bool>());
}

// Blocks until gsettings is done, so the status returned already shows the new outcome. A failed
// save is ignored and the change still applies to this process.
json Hotkeys::set(bool enabled) {
  enabled_.store(enabled);
  std::error_code ec;
  fs::create_directories(setting_file().parent_path(), ec);
  (void)base::write_file_atomic(setting_file(), json{{"enabled", enabled}}.dump(), 0644);
  apply(enabled);
  return status();
}

void Hotkeys::start(const shell::AppHandle& app) {
  remember_app(app);
  const bool enabled = stored_hotkey_setting();
  // Set before the background run, so status shows the stored wish at once.
  enabled_.store(enabled);
  // The shell that fires the hotkey event is one per process, so one listener is registered on it.
  static std::once_flag listening;
  // The listener holds the app handle and a reference to the clock itself, not this object, so the
  // clock has to live as long as the shell can fire the event.
  std::call_once(listening, [app, &clock = clock_] {
    shell::Shell::instance().listen("annotate-hotkey-fire", [app, &clock](const shell::AppEvent&) {
      base::log("[annotate] {} pressed (desktop keybinding)", kChord);
      start_annotate(app, std::nullopt, std::nullopt, clock);
    });
  });
  // The desktop's settings tools are child processes: off the main thread.
  base::spawn_blocking("annotate-hotkey", [this, enabled] { apply(enabled); });
}

}  // namespace td::desktop::parts
