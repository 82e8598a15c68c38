#include "base/user_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"

namespace td::base {
namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 7> kKept = {"id",         "name",           "email",
                                              "display_name", "formatted_name", "avatar_url",
                                              "is_admin"};

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool is_kept_name(const std::string& name) {
  for (const char* k : kKept) {
    if (name == k) return true;
  }
  return false;
}

}  // namespace

json minimal_user_profile(const json& profile) {
  const json* source = &profile;
  if (profile.is_object()) {
    if (auto user = profile.find("user"); user != profile.end()) {
      if (user->is_object()) source = &*user;
    } else if (auto data = profile.find("data"); data != profile.end() && data->is_object()) {
      source = &*data;
    }
  }
  json out = json::object();
  if (!source->is_object()) return out;
  for (const char* name : kKept) {
    auto it = source->find(name);
    if (it != source->end() && (it->is_boolean() || it->is_number() || it->is_string())) {
      out[name] = *it;
    }
  }
  return out;
}

std::filesystem::path user_cache_path() { return dirs_path("tessaren-user-cache.json"); }

std::optional<json> read_user_cache() {
  JsonFile file = read_json_file(user_cache_path());
  if (file.state != JsonFile::State::ok) return std::nullopt;
  return minimal_user_profile(file.value);
}

void write_user_cache(const json& profile) {
  if (auto written = write_private(user_cache_path(), minimal_user_profile(profile).dump());
      !written) {
    log("[auth] could not write the user cache: {}", written.error());
  }
}

void scrub_user_cache_at_start() {
  const auto path = user_cache_path();
  FileLock lock = lock_file(path);
  JsonFile file = read_json_file(path);
  if (file.state == JsonFile::State::missing || file.state == JsonFile::State::unreadable) return;
  std::error_code ec;
  if (file.state == JsonFile::State::malformed) {
    std::filesystem::remove(path, ec);
    log("[auth] unreadable user cache deleted");
    return;
  }
  json minimal = minimal_user_profile(file.value);
  bool needs_minimising = !file.value.is_object();
  if (file.value.is_object()) {
    for (const auto& [name, value] : file.value.items()) {
      if (!is_kept_name(name)) needs_minimising = true;
    }
  }
  struct stat st{};
  bool too_open = ::stat(path.c_str(), &st) != 0 || (st.st_mode & 0077) != 0;
  if (!needs_minimising && !too_open) return;
  if (auto written = write_private(path, minimal.dump()); !written) {
    std::filesystem::remove(path, ec);
    log("[auth] could not rewrite the old user cache ({}); deleted it", written.error());
    return;
  }
  log("[auth] user cache rewritten to its minimal form ({} fields kept{}): an older version kept "
      "the whole profile there",
      minimal.size(), too_open ? ", now owner-only" : "");
}

std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               std::string_view bytes) {
  // Two writers in this process share the one temporary name: the lock keeps one from removing
  // or renaming the other's half-written file.
  const FileLock lock = lock_file(path);
  std::filesystem::path temporary = path;
  temporary.replace_extension("json.tmp");
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", temporary.string(), errno_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("write {}: {}", temporary.string(), errno_text(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fmt::format("fsync {}: {}", temporary.string(), errno_text(err)));
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format("close {}: {}", temporary.string(), errno_text(errno)));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("rename to {}: {}", path.string(), errno_text(errno)));
  }
  return {};
}

}  // namespace td::base
