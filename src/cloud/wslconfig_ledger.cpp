/*
 * Keeps a JSON ledger of the values .wslconfig keys held before the program changed them, and
 * refreshes the restore script beside it on each save. A change takes ledger_mutex, reads the
 * whole ledger, alters one part and writes everything back. The read and write functions take no
 * lock themselves, so whoever combines them must hold it across both. The answer to the networking
 * warning lives in process-wide atomics and is not saved.
 */
#include "cloud/wslconfig_ledger.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/debug_form.h"
#include "base/editor_coordination.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/wslconfig.h"
#include "cloud/scripts.h"

namespace td::cloud {

namespace fs = std::filesystem;

namespace {

// Every read-change-write of the ledger and every write of the settings file goes through here.
std::mutex& ledger_mutex() { return base::wslconfig_lock(); }

// Folds only ASCII A to Z, independent of locale: "Memory" matches "memory", while bytes outside
// that range must be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

nlohmann::json default_ledger() { return nlohmann::json{{"entries", nlohmann::json::array()}}; }

std::optional<fs::path> ledger_path() {
  auto dir = td_local_dir();
  if (!dir) return std::nullopt;
  return *dir / "wslconfig-ledger.json";
}

// An unset or empty USERPROFILE counts as no file, and so does a failed check, because the
// error_code overload returns false instead of throwing.
bool settings_file_exists() {
  const char* profile = std::getenv("USERPROFILE");
  if (profile == nullptr || *profile == '\0') return false;
  std::error_code ec;
  return fs::exists(fs::path(profile) / ".wslconfig", ec);
}

}  // namespace

std::optional<fs::path> td_local_dir() {
  const char* local = std::getenv("LOCALAPPDATA");
  // A value that is not valid UTF-8 is treated like an unset one, so reads give the default ledger
  // and writes do nothing.
  if (local == nullptr || !base::is_valid_utf8(local)) return std::nullopt;
  // An empty value would make the ledger's folder relative to wherever the program was started.
  if (*local == '\0') return std::nullopt;
  return fs::path(local) / "Velk" / "TessarenDesktop";
}

std::string wslconfig_restore_script() {
  // Windows tools read the script with CR LF line ends; the source keeps LF.
  const std::string_view text = wslconfig_restore_script_source();
  std::string out;
  // The spare 64 bytes hold the first 64 added carriage returns; a script with more lines just
  // makes the string grow.
  out.reserve(text.size() + 64);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The result is an object on every path, so callers can use find and operator[] directly. Its
// members are unchecked, which is why callers test each type before reading.
nlohmann::json read_wslconfig_ledger() {
  const auto path = ledger_path();
  if (!path) return default_ledger();
  auto file = base::read_json_file(*path);
  if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return default_ledger();
  return file.value;
}

void write_wslconfig_ledger(const nlohmann::json& ledger) {
  const auto dir = td_local_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // nlohmann::json keeps object members sorted by name, which is the order the file wants.
  (void)base::write_file_atomic(*dir / "wslconfig-ledger.json", ledger.dump(2), 0644);
  (void)base::write_file_atomic(*dir / "wslconfig-restore.ps1", wslconfig_restore_script(), 0644);
}

// Call this before changing the key, since the original is read here. If memory goes from 4GB to
// 8GB, the entry holds original "4GB" and set "8GB"; a later call with 6GB finds that entry and
// returns, leaving both values alone.
void wslconfig_note_original(std::string_view section, std::string_view key, std::string_view set_value) {
  std::lock_guard lock(ledger_mutex());
  nlohmann::json ledger = read_wslconfig_ledger();
  if (const auto it = ledger.find("entries"); it != ledger.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      const auto s = entry.find("section");
      const auto k = entry.find("key");
      if (s != entry.end() && s->is_string() && k != entry.end() && k->is_string() &&
          iequals(s->get<std::string>(), section) && iequals(k->get<std::string>(), key)) {
        return;
      }
    }
  }
  // Recorded once only: after the program has written .wslconfig itself, a fresh check would no
  // longer tell whether the user had one.
  if (!ledger.contains("file_existed")) ledger["file_existed"] = settings_file_exists();
  const std::optional<std::string> original = base::wslconfig_get_key(section, key);
  if (const auto it = ledger.find("entries"); it == ledger.end()) {
    ledger["entries"] = nullptr;
  } else if (it->is_array()) {
    // A null original means the key had no value, which keeps it distinct from an empty string.
    it->push_back({{"key", std::string(key)},
                   {"original", original ? nlohmann::json(*original) : nlohmann::json(nullptr)},
                   {"section", std::string(section)},
                   {"set", std::string(set_value)}});
  }
  base::log("[wslconfig] recorded original {}.{}={} before setting {}", section, key,
            base::debug_form(original), set_value);
  write_wslconfig_ledger(ledger);
}

bool wslconfig_mirrored_kept_off() {
  const nlohmann::json ledger = read_wslconfig_ledger();
  const auto it = ledger.find("mirrored_kept_off");
  return it != ledger.end() && it->is_boolean() && it->get<bool>();
}

void wslconfig_set_mirrored_kept_off(bool kept_off) {
  std::lock_guard lock(ledger_mutex());
  nlohmann::json ledger = read_wslconfig_ledger();
  ledger["mirrored_kept_off"] = kept_off;
  write_wslconfig_ledger(ledger);
}

void note_editor_loaded_on_mirrored() {
  std::lock_guard lock(ledger_mutex());
  nlohmann::json ledger = read_wslconfig_ledger();
  const auto it = ledger.find("editor_loaded_on_mirrored");
  // Once the flag is set, further calls return here without rewriting the ledger and script.
  if (it != ledger.end() && it->is_boolean() && it->get<bool>()) return;
  ledger["editor_loaded_on_mirrored"] = true;
  write_wslconfig_ledger(ledger);
}

// The kept-off flag decides first, whatever the live mode. Otherwise "nat" gives true, "mirrored"
// gives false, and an empty mode, meaning none is known, also gives false.
bool workspace_on_nat() {
  if (wslconfig_mirrored_kept_off()) return true;
  const std::string live = base::live_wsl_net_mode();
  return !live.empty() && live != "mirrored";
}

std::atomic<bool>& wslconfig_asking() {
  // The networking warning is one question for the whole process.
  static std::atomic<bool> asking{false};
  return asking;
}

std::atomic<std::uint8_t>& wslconfig_answer_value() {
  // The networking warning has one answer for the whole process.
  static std::atomic<std::uint8_t> answer{0};
  return answer;
}

void wslconfig_answer(bool allow) {
  wslconfig_answer_value().store(allow ? 1 : 2);
  base::log("[wslconfig] user answered: {}", allow ? "Allow" : "Not now");
}

}  // namespace td::cloud
