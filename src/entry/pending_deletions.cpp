#include "entry/pending_deletions.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/utf8.h"
#include "entry/environment.h"
#include "shell/app_config.h"

namespace td::entry {
namespace fs = std::filesystem;

namespace {

std::optional<std::vector<std::string>> parse_queue(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_strictly_inside(const fs::path& path, const fs::path& root) {
  auto it = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return it != path.end() && !it->empty();
}

// The path the entry names once `..` and the links of its parent folders are resolved (the last
// part itself stays unresolved, so a queued link is deleted, not its target); nothing when it
// is relative or lies outside every allowed root.
std::optional<fs::path> resolve_allowed(const std::string& entry, const std::vector<fs::path>& roots) {
  fs::path path(entry);
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path resolved;
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    resolved = fs::weakly_canonical(path, ec);
  } else {
    const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
    if (!ec) resolved = parent / name;
  }
  if (ec || resolved.empty()) return std::nullopt;
  for (const fs::path& root : roots) {
    if (root.empty() || !root.is_absolute()) continue;
    std::error_code root_ec;
    const fs::path canonical_root = fs::weakly_canonical(root, root_ec);
    if (!root_ec && is_strictly_inside(resolved, canonical_root)) return resolved;
  }
  return std::nullopt;
}

}  // namespace

std::error_code DrainSettings::remove_path(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  return ec;
}

void DrainSettings::drain_log(std::string_view message, const base::Clock& clock) {
  fmt::print(stderr, "[deferred-delete] {}\n", message);
  const auto log_path = env_get("TD_LOG_PATH");
  if (!log_path || log_path->empty()) return;
  const int fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16] = {};
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  const std::string line = fmt::format("{} [deferred-delete] {}\n", stamp, message);
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void flush_pending_deletions(const fs::path& queue_file, base::Clock& clock, const DrainSettings& settings) {
  // Text that is not UTF-8 counts as unreadable: left for a later start, never dropped.
  const auto text = base::read_text_file(queue_file);
  if (!text || !base::is_valid_utf8(*text)) return;
  std::error_code ec;
  const auto paths = parse_queue(*text);
  if (!paths || paths->empty()) {
    fs::remove(queue_file, ec);
    return;
  }

  auto log = [&](std::string_view message) {
    if (settings.log) {
      settings.log(message);
    } else {
      DrainSettings::drain_log(message, clock);
    }
  };
  log(fmt::format("draining {} queued path(s)", paths->size()));
  bool complete = true;
  std::vector<std::string> kept;
  for (const std::string& entry : *paths) {
    const auto allowed = resolve_allowed(entry, settings.allowed_roots);
    if (!allowed) {
      log(fmt::format("  refused (not inside the application's folders): {}", entry));
      continue;
    }
    kept.push_back(entry);
    const fs::path& path = *allowed;
    if (!path_exists(path)) {
      log(fmt::format("  already-gone: {}", entry));
      continue;
    }
    std::string last_error;
    bool deleted = false;
    for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
      const std::error_code error = settings.remove(path);
      if (!error) {
        log(fmt::format("  OK (attempt {}): {}", attempt, entry));
        deleted = true;
        break;
      }
      if (!path_exists(path)) {
        log(fmt::format("  OK (gone by attempt {}): {}", attempt, entry));
        deleted = true;
        break;
      }
      last_error = error.message();
      if (attempt < settings.attempts) (void)clock.block_for(settings.retry_wait);
    }
    if (!deleted) {
      log(fmt::format("  FAIL after retries: {} - {}", entry, last_error));
      complete = false;
    }
  }

  if (complete) {
    fs::remove(queue_file, ec);
    return;
  }
  log("some paths survived: keeping the queue for the next launch");
  if (kept.size() != paths->size()) {
    // Refused paths never come back; failures to write are left for the next start to refuse again.
    [[maybe_unused]] const auto written = base::write_file_atomic(queue_file, nlohmann::json(kept).dump(2));
  }
}

void flush_pending_deletions(base::Clock& clock) {
  const auto appdata = env_get("APPDATA");
  if (!appdata || !base::is_valid_utf8(*appdata)) return;
  DrainSettings settings;
  settings.allowed_roots.push_back(base::config_dir());
  const auto local_appdata = env_get("LOCALAPPDATA");
  if (local_appdata && base::is_valid_utf8(*local_appdata) && !local_appdata->empty()) {
    settings.allowed_roots.push_back(fs::path(*local_appdata) / std::string(shell::app_config().identifier));
  }
  flush_pending_deletions(base::config_dir() / "pending-deletions.json", clock, settings);
}

}  // namespace td::entry
