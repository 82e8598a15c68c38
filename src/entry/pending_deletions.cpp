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

void DrainSettings::drain_log(std::string_view message) {
  fmt::print(stderr, "[deferred-delete] {}\n", message);
  const auto log_path = env_get("TD_LOG_PATH");
  if (!log_path || log_path->empty()) return;
  const int fd = ::open(log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16] = {};
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  const std::string line = fmt::format("{} [deferred-delete] {}\n", stamp, message);
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void flush_pending_deletions(const fs::path& queue_file, const DrainSettings& settings) {
  // Text that is not UTF-8 counts as unreadable: left for a later start, never dropped.
  const auto text = base::read_text_file(queue_file);
  if (!text || !base::is_valid_utf8(*text)) return;
  std::error_code ec;
  const auto paths = parse_queue(*text);
  if (!paths || paths->empty()) {
    fs::remove(queue_file, ec);
    return;
  }

  settings.log(fmt::format("draining {} queued path(s)", paths->size()));
  bool complete = true;
  for (const std::string& entry : *paths) {
    const fs::path path(entry);
    if (!path_exists(path)) {
      settings.log(fmt::format("  already-gone: {}", entry));
      continue;
    }
    std::string last_error;
    bool deleted = false;
    for (int attempt = 1; attempt <= settings.attempts; ++attempt) {
      const std::error_code error = settings.remove(path);
      if (!error) {
        settings.log(fmt::format("  OK (attempt {}): {}", attempt, entry));
        deleted = true;
        break;
      }
      if (!path_exists(path)) {
        settings.log(fmt::format("  OK (gone by attempt {}): {}", attempt, entry));
        deleted = true;
        break;
      }
      last_error = error.message();
      if (attempt < settings.attempts) std::this_thread::sleep_for(settings.retry_wait);
    }
    if (!deleted) {
      settings.log(fmt::format("  FAIL after retries: {} - {}", entry, last_error));
      complete = false;
    }
  }

  if (complete) {
    fs::remove(queue_file, ec);
  } else {
    settings.log("some paths survived: keeping the queue for the next launch");
  }
}

void flush_pending_deletions() {
  const auto appdata = env_get("APPDATA");
  if (!appdata || !base::is_valid_utf8(*appdata)) return;
  flush_pending_deletions(base::config_dir() / "pending-deletions.json");
}

}  // namespace td::entry
