#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/tasks.h"
#include "base/pause.h"
#include "net/http_client.h"
#include "setup/steps/proving_steps.h"

namespace td::setup {

Exec post_to_control(const net::HttpClient& http, const std::string& path, const std::string& body,
                     std::chrono::milliseconds limit) {
  const base::PortConfig ports = base::PortConfig::load();
  net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://{}:{}{}", ports.loopback_host(), ports.control, path);
  request.body = body;
  if (!body.empty()) request.headers.set("Content-Type", "application/json");
  request.timeout = limit;
  request.connect_timeout = limit;
  request.follow_redirects = false;
  request.protocols = "http";
  auto answer = http.fetch(request);
  if (!answer) return std::unexpected(answer.error());
  return answer->body;
}


std::expected<void, std::string> write_claude_backup(const std::string& text) {
  namespace fs = std::filesystem;
  const fs::path target = base::dirs_path_pub(kClaudeBackupFile);
  const fs::path fresh = target.string() + ".new";
  // A leftover of an interrupted write would make O_EXCL fail for good.
  std::error_code ignored;
  fs::remove(fresh, ignored);
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", fresh.filename().string(), std::strerror(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      fs::remove(fresh, ignored);
      return std::unexpected(fmt::format("write {}: {}", fresh.filename().string(), why));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (synced) fs::rename(fresh, target, ec);
  if (!synced || ec) {
    fs::remove(fresh, ignored);
    return std::unexpected(fmt::format("save {}: {}", target.filename().string(), synced ? ec.message() : "fsync"));
  }
  return {};
}

}  // namespace td::setup
