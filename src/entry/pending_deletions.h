#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.h"

// Deletions an earlier run could not do while the web engine held the files (for example a reset
// that queued the whole web-engine profile) are finished here, before any web view opens.
namespace td::entry {

struct DrainSettings {
  int attempts = 60;
  std::chrono::milliseconds retry_wait{500};
  // Deletes one path (a folder with everything in it); the error when it failed.
  std::function<std::error_code(const std::filesystem::path&)> remove = remove_path;
  // Receives each drain message (without tag or time); empty: drain_log, stamped by the drain's
  // clock.
  std::function<void(std::string_view)> log{};
  // The folders a queued path must lie strictly inside, judged after `..` and the links of its
  // parent folders are resolved. The queue is a plain file any local program could write, so a
  // path elsewhere is refused and dropped from it.
  std::vector<std::filesystem::path> allowed_roots;

  static std::error_code remove_path(const std::filesystem::path& path);
  // "[deferred-delete] <message>" to standard error, and "<%H:%M:%S> [deferred-delete] <message>"
  // (the clock's local wall time) appended to the file named by TD_LOG_PATH when that is set.
  static void drain_log(std::string_view message, const base::Clock& clock);
};

// Drains the queue file (a JSON array of absolute paths). The file is removed when every path is
// gone or refused, or when it is empty or not such an array; when a path survived it is kept,
// without the refused paths. The retries wait on the clock.
void flush_pending_deletions(const std::filesystem::path& queue_file, base::Clock& clock,
                             const DrainSettings& settings = {});

// The queue in the configuration directory under APPDATA, deleting only inside that directory
// and the application's folder under LOCALAPPDATA; nothing when APPDATA is unset.
void flush_pending_deletions(base::Clock& clock);

}  // namespace td::entry
