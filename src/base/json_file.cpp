#include "base/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "base/log.h"
#include "base/unique_fd.h"

namespace td::base {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Closes the descriptor and removes the temporary file unless the write was completed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes the descriptor; answers errno of close, or 0.
  int close() { return fd_.close(); }
  void keep() { path_.clear(); }

 private:
  UniqueFd fd_;
  std::string path_;
};

std::string lock_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

FileLock lock_file(const std::filesystem::path& path) {
  // A file's lock must be the same for every writer in the process, so one table guards them.
  static std::mutex table_mutex;
  // A file's lock must be the same for every writer in the process, so one table holds them.
  static std::unordered_map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::recursive_mutex* m;
  {
    std::lock_guard guard(table_mutex);
    auto& slot = table[lock_key(path)];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return FileLock(*m);
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, mode_t mode) {
  FileLock lock = lock_file(path);
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        fmt::format("create a temporary file in {}: {}", dir.string(), errno_text(errno)));
  }
  TempFile tmp(fd, tmpl);
  if (::fchmod(fd, mode) != 0) {
    return std::unexpected(fmt::format("chmod {}: {}", tmp.path(), errno_text(errno)));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write {}: {}", tmp.path(), errno_text(errno)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    return std::unexpected(fmt::format("fsync {}: {}", tmp.path(), errno_text(errno)));
  }
  if (int err = tmp.close(); err != 0) {
    return std::unexpected(fmt::format("close {}: {}", tmp.path(), errno_text(err)));
  }
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) {
    return std::unexpected(fmt::format("rename to {}: {}", path.string(), errno_text(errno)));
  }
  tmp.keep();
  // The rename is durable only once the folder's entry is on disk as well.
  if (const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) ::fsync(dir_fd.get());
  return {};
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  return std::move(*bytes);
}

std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path) {
  using Code = FileReadError::Code;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ENOENT) return std::unexpected(FileReadError{Code::missing, fmt::format("missing: {}", path.string())});
    return std::unexpected(
        FileReadError{Code::unreadable, fmt::format("open {}: {}", path.string(), errno_text(err))});
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return std::unexpected(
          FileReadError{Code::unreadable, fmt::format("read {}: {}", path.string(), errno_text(err))});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

JsonFile read_json_file(const std::filesystem::path& path) {
  JsonFile out;
  auto text = read_file_bytes(path);
  if (!text) {
    out.state = text.error().code == FileReadError::Code::missing ? JsonFile::State::missing
                                                                  : JsonFile::State::unreadable;
    out.error = text.error().text;
    return out;
  }
  try {
    out.value = nlohmann::json::parse(strip_bom(*text));
    out.state = JsonFile::State::ok;
  } catch (const nlohmann::json::exception& e) {
    out.state = JsonFile::State::malformed;
    out.error = e.what();
  }
  return out;
}

std::expected<std::filesystem::path, std::string> set_aside_bad_file(
    const std::filesystem::path& path, std::string_view tag, std::string_view reason,
    std::string_view then) {
  std::filesystem::path bad = path;
  bad += ".bad";
  const std::string name = path.filename().string();
  const std::string why = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  const std::string next = then.empty() ? std::string() : fmt::format("; {}", then);
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    std::string err = errno_text(errno);
    log("[{}] {} is damaged{} but could not be kept aside as {}: {}{}", tag, name, why,
        bad.string(), err, next);
    return std::unexpected(fmt::format("rename to {}: {}", bad.string(), err));
  }
  log("[{}] {} is damaged{}: kept it aside as {}{}", tag, name, why, bad.string(), next);
  return bad;
}

std::optional<nlohmann::json> load_json_store(const std::filesystem::path& path,
                                              std::string_view tag) {
  JsonFile file = read_json_file(path);
  if (file.state == JsonFile::State::ok) return std::move(file.value);
  if (file.state == JsonFile::State::malformed) (void)set_aside_bad_file(path, tag, file.error);
  return std::nullopt;
}

}  // namespace td::base
