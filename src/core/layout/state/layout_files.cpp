/*
 * Saves the live layout to disk after a pause in changes and loads it back when none is live. Each
 * scheduled save carries a generation number and writes only if that is still the newest when its
 * delay ends. The write goes through a neighbouring file and a rename, so a reader finds either
 * the old layout or the new one. Saving and restoring pick the file by the same rule: user id
 * first, then owner and repository.
 */
#include "core/layout/state/layout_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/layout/state/live_state.h"
#include "core/layout/tree/layout_tree.h"

namespace td::layout {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::atomic<std::uint64_t>& save_generation() {
  // Process-wide: one layout file is saved for the one live layout, the latest change's save winning.
  static std::atomic<std::uint64_t> value{0};
  return value;
}

bool kept_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop carries on with the rest; a signal
    // before anything was written just means trying again.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file replaced in one step through its ".json.part" neighbour, owner-only.
bool write_layout_file(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.parent_path();
  // Makes only the last folder; its parent must exist already, which save_layout_now() sees to
  // beforehand.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  fs::path part = path;
  // "a__b.json" becomes "a__b.json.part" in the same folder, as a rename replaces in one step only
  // within one file system.
  part.replace_extension("json.part");
  // Held until the function returns, because every writer of this path uses the same part file.
  base::FileLock lock = base::lock_file(path);
  {
    const base::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Flushed before the rename, or a crash could leave the final name on incomplete content. A
    // failure here leaves the previous file untouched.
    if (!fd || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return false;
  }
  if (::rename(part.c_str(), path.c_str()) != 0) return false;
  // The rename lasts a crash only once the folder's entry is on disk too.
  if (const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    ::fsync(dir_fd.get());
  }
  return true;
}

}  // namespace

std::string sanitize_file_part(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Char c = base::decode_utf8(text, at);
    // At least one byte per turn, so the loop always moves on. "a/é.b" gives "a__.b": the two-byte
    // letter counts as one character.
    const std::size_t length = std::max<std::size_t>(c.length, 1);
    out += c.valid && length == 1 && kept_char(c.value) ? static_cast<char>(c.value) : '_';
    at += length;
  }
  return out;
}

std::optional<std::string> layout_user_id() {
  if (std::getenv("APPDATA") == nullptr) return std::nullopt;
  const base::JsonFile file = base::read_json_file(base::config_dir() / "tessaren-user-cache.json");
  if (file.state != base::JsonFile::State::ok || !file.value.is_object()) return std::nullopt;
  const json* user = &file.value;
  if (const json* nested = member_of(file.value, "user")) {
    user = nested;
  } else if (const json* data = member_of(file.value, "data")) {
    user = data;
  }
  const std::string id = text_of(*user, "id");
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<fs::path> layout_file_path(std::string_view owner, std::string_view repo) {
  std::string name;
  // The user id wins even when an owner is given, so one user's layout follows them across
  // repositories.
  if (auto user = layout_user_id()) {
    name = "user-" + sanitize_file_part(*user) + ".json";
  } else if (!owner.empty()) {
    name = sanitize_file_part(owner) + "__" + sanitize_file_part(repo) + ".json";
  } else {
    return std::nullopt;
  }
  return base::config_dir() / "layouts" / name;
}

void save_layout_now() {
  const OwnerRepo owner = owner_repo();
  const auto path = layout_file_path(owner.owner, owner.repo);
  if (!path) return;
  json copy;
  {
    WorkspaceState& state = workspace_state();
    std::shared_lock lock(state.lock);
    // Copied under the shared lock so that formatting and disk writes happen without holding up
    // changes to the layout.
    copy = state.layout;
  }
  if (!copy.is_object()) return;
  // The configuration folder first (owner-only when it is made), then its "layouts" folder.
  (void)base::dirs_path("layouts");
  (void)write_layout_file(*path, copy.dump(2, ' ', false, json::error_handler_t::replace));
}

// fetch_add returns the old value, so the first call gives 1.
std::uint64_t next_layout_save_generation() { return save_generation().fetch_add(1) + 1; }

void schedule_layout_save(std::uint64_t generation, std::chrono::milliseconds delay) {
  auto save = [generation, delay]() -> boost::asio::awaitable<void> {
    // The run time's own timer: the debounced save is scheduled by free functions with no clock.
    co_await base::sleep_for(delay);
    // Three changes in quick succession take generations 1, 2 and 3; the first two wake, see 3 and
    // stop, and the third writes.
    if (save_generation().load() != generation) co_return;  // a later change saves later
    auto write = [] { save_layout_now(); };
    // The document is read when this runs, not when the save was scheduled, so it holds the latest
    // state.
    co_await base::post_blocking("layout save", std::move(write));
  };
  base::spawn_task("layout save", std::move(save));
}

void restore_layout_if_empty(std::string_view owner, std::string_view repo) {
  WorkspaceState& state = workspace_state();
  {
    std::shared_lock lock(state.lock);
    // A cheap early check that avoids reading the file when a layout is already live.
    if (!state.layout.is_null()) return;
  }
  const auto path = layout_file_path(owner, repo);
  if (!path) return;
  const auto text = base::read_text_file(*path);
  if (!text) return;
  json saved = parse_layout_json(*text);
  if (!saved.is_object()) return;
  if (auto root = saved.find("root"); root != saved.end()) normalize_layout(*root);
  {
    std::unique_lock lock(state.lock);
    // Checked again because the lock was not held during the read, and a layout published
    // meanwhile must not be overwritten.
    if (!state.layout.is_null()) return;
    state.layout = std::move(saved);
  }
  base::log("[workspace] restored saved layout for {}/{} from {}", owner, repo, path->string());
}

}  // namespace td::layout
