/*
 * Rewrites pinned launcher lists so that entries with an older desktop entry id name the current
 * one. `migrate_pins` checks that the current entry is installed, then handles the lists kept in
 * gsettings and after them the files of Cinnamon and KDE Plasma. The gsettings and Cinnamon lists
 * go through `migrate_ids`, while the Plasma file is edited as plain text. A list without an old
 * id is left unwritten, so running the migration again after it succeeded changes nothing.
 */
#include "desktop/shell/pins.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "shell/app_config.h"

namespace td::desktop::parts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kOldIds[] = {"Velk Tessaren.desktop", "velk-tessaren.desktop"};

// The Cinnamon applets whose settings hold pinned launchers, and the member that holds them.
constexpr std::pair<std::string_view, std::string_view> kCinnamonApplets[] = {
    {"grouped-window-list@cinnamon.org", "pinned-apps"},
    {"panel-launchers@cinnamon.org", "launcherList"},
};

bool is_old(std::string_view id) { return std::find(std::begin(kOldIds), std::end(kOldIds), id) != std::end(kOldIds); }

// Runs the tool directly with an argument list, so nothing needs shell quoting. Nothing comes back
// when the process could not be started or waited for; a non-zero exit is still a result, which
// callers check themselves.
std::optional<base::ChildResult> gsettings(std::vector<std::string> args) {
  args.insert(args.begin(), "gsettings");
  auto child = base::Child::spawn({.argv = std::move(args)});
  if (!child) return std::nullopt;
  auto result = child->wait();
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace

std::string desktop_entry_id() { return std::string(shell::app_config().identifier) + ".desktop"; }

// Looks in the system-wide and the per-user folder. The `error_code` overloads make an unreadable
// folder count as "not there" instead of throwing.
bool new_entry_installed(const fs::path& home) {
  std::error_code error;
  return fs::exists(fs::path("/usr/share/applications") / desktop_entry_id(), error) ||
         fs::exists(home / ".local/share/applications" / desktop_entry_id(), error);
}

// Returns nothing when the list holds no old id, which tells callers not to write. Otherwise the
// first old or current id marks the place of the current one and later ones are dropped: {a, old,
// b, current} becomes {a, current, b}.
std::optional<std::vector<std::string>> migrate_ids(const std::vector<std::string>& list) {
  if (std::none_of(list.begin(), list.end(), [](const std::string& id) { return is_old(id); })) return std::nullopt;
  const std::string current = desktop_entry_id();
  std::vector<std::string> out;
  bool placed = false;
  for (const auto& id : list) {
    const bool ours = is_old(id) || id == current;
    if (!ours) {
      out.push_back(id);
    } else if (!placed) {
      out.push_back(current);
      placed = true;
    }
  }
  return out;
}

// Builds the text form that `gsettings set` parses: {"a.desktop", "b.desktop"} gives ['a.desktop',
// 'b.desktop'].
std::string to_gvariant_strv(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string id = list[i];
    // A quote inside an id would end the string early and spoil the whole list, so it is removed.
    std::erase(id, '\'');
    if (i) text += ", ";
    text += "'" + id + "'";
  }
  return text + "]";
}

void migrate_gsettings(std::string_view schema, std::string_view key) {
  auto keys = gsettings({"list-keys", std::string(schema)});
  // A desktop without this schema makes `list-keys` exit with an error, and the migration ends
  // here before it reads or writes a value.
  if (!keys || keys->exit_code != 0) return;
  const auto lines = base::split_lines(keys->out);
  if (std::none_of(lines.begin(), lines.end(), [&](std::string_view line) { return base::trim(line) == key; })) return;
  auto got = gsettings({"get", std::string(schema), std::string(key)});
  if (!got) return;
  const std::string text = base::utf8_lossy(got->out);
  std::vector<std::string> ids;
  // Cuts the output at single quotes, so the pieces with odd numbers are the quoted ids. "['a',
  // 'b']" splits into "[", "a", ", ", "b", "]", and pieces 1 and 3 are kept.
  std::size_t piece = 0, start = 0;
  // The loop runs one past the end so that the text after the last quote is closed as a piece too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\'') {
      if (piece % 2 == 1) ids.push_back(text.substr(start, i - start));
      ++piece;
      start = i + 1;
    }
  }
  auto migrated = migrate_ids(ids);
  if (!migrated) return;
  auto set = gsettings({"set", std::string(schema), std::string(key), to_gvariant_strv(*migrated)});
  base::log("[pins] {} {}: the old Tessaren pin now points at {} ({})", schema, key, desktop_entry_id(),
            set && set->exit_code == 0 ? "done" : "gsettings refused");
}

void migrate_files(const fs::path& home) {
  for (const auto& [applet, member] : kCinnamonApplets) {
    const fs::path folder = home / ".config/cinnamon/spices" / std::string(applet);
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An applet without a settings folder is skipped, and the next one still gets its turn.
    if (error) continue;
    for (const auto& entry : entries) {
      if (entry.path().extension() != ".json") continue;
      auto text = base::read_text_file(entry.path());
      if (!text) continue;
      json doc = json::parse(*text, nullptr, false);
      // Files that do not parse or lack the expected shape are passed over untouched, here and in
      // the checks below.
      if (doc.is_discarded() || !doc.is_object()) continue;
      auto holder = doc.find(std::string(member));
      if (holder == doc.end() || !holder->is_object()) continue;
      auto value = holder->find("value");
      if (value == holder->end() || !value->is_array()) continue;
      std::vector<std::string> ids;
      bool strings = true;
      for (const auto& item : *value) {
        // The array is replaced as a whole by a list of strings, so an item of another type would
        // be lost. One such item leaves the file as it is.
        if (!item.is_string()) {
          strings = false;
          break;
        }
        ids.push_back(item.get<std::string>());
      }
      if (!strings) continue;
      auto migrated = migrate_ids(ids);
      if (!migrated) continue;
      *value = *migrated;
      const bool written = base::write_file_atomic(entry.path(), doc.dump(2), 0644).has_value();
      base::log("[pins] Cinnamon {}: the old Tessaren pin now points at {} ({})", entry.path().string(),
                desktop_entry_id(), written ? "done" : "write failed");
    }
  }
  const fs::path plasma = home / ".config/plasma-org.kde.plasma.desktop-appletsrc";
  auto text = base::read_text_file(plasma);
  if (!text) return;
  std::string changed = *text;
  // The "applications:" prefix confines the replacement to launcher references and spares other
  // text that happens to contain the id.
  const std::string target = "applications:" + desktop_entry_id();
  for (std::string_view old : kOldIds) {
    const std::string from = "applications:" + std::string(old);
    // The search goes on behind the inserted text, so the loop ends even if the new id were to
    // contain the old one.
    for (std::size_t at = changed.find(from); at != std::string::npos; at = changed.find(from, at + target.size())) {
      changed.replace(at, from.size(), target);
    }
  }
  // An unchanged text is not written back, which leaves the file alone on later runs.
  if (changed == *text) return;
  const bool written = base::write_file_atomic(plasma, changed, 0644).has_value();
  base::log("[pins] KDE Plasma launchers: the old Tessaren pin now points at {} ({}; Plasma shows it after its next start)",
            desktop_entry_id(), written ? "done" : "write failed");
}

void migrate_pins() {
  const char* home = std::getenv("HOME");
  if (!home) return;
  // Must come first: with no current entry installed, the rewritten pins would point at nothing.
  if (!new_entry_installed(home)) return;
  migrate_gsettings("org.gnome.shell", "favorite-apps");
  migrate_gsettings("org.cinnamon", "favorite-apps");
  migrate_files(home);
}

// Runs in the background because the migration starts several child processes and waits for each.
void start_launcher_pins() { base::spawn_blocking("launcher pins", migrate_pins); }

}  // namespace td::desktop::parts
