#include "base/wslconfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/json_file.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "base/utf8.h"

namespace td::base {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> settings_path() {
  const char* profile = std::getenv("USERPROFILE");
  // An empty value would put the file wherever the program was started.
  if (profile == nullptr || *profile == '\0') return std::nullopt;
  return fs::path(profile) / ".wslconfig";
}

// Lines end with LF or CRLF; the CR is not part of the line and a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view before(std::string_view text, char mark) { return text.substr(0, text.find(mark)); }

bool is_header(std::string_view trimmed_lower) { return !trimmed_lower.empty() && trimmed_lower.starts_with('['); }

}  // namespace

std::mutex& wslconfig_lock() {
  // The settings file is one per computer, so one lock for every write of it in the process.
  static std::mutex lock;
  return lock;
}

std::optional<std::string> wslconfig_get_key(std::string_view section, std::string_view key) {
  const auto path = settings_path();
  if (!path) return std::nullopt;
  const auto text = read_text_file(*path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string header = "[" + unicode_lower(section) + "]";
  bool in = false;
  for (const std::string_view line : lines_of(*text)) {
    const std::string t = unicode_lower(trim_white_space(line));
    if (is_header(t)) {
      in = t == header;
      continue;
    }
    if (!in) continue;
    const std::string_view kept = trim_white_space(before(line, '#'));
    const auto eq = kept.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim_white_space(kept.substr(0, eq)), key)) return std::string(trim_white_space(kept.substr(eq + 1)));
  }
  return std::nullopt;
}

std::expected<bool, std::string> wslconfig_set_key(std::string_view section, std::string_view key,
                                                   std::string_view value, bool keep_existing) {
  const auto path = settings_path();
  if (!path) return std::unexpected(std::string("no USERPROFILE"));
  std::lock_guard lock(wslconfig_lock());
  std::string content;
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    auto text = read_text_file(*path);
    if (!text) return std::unexpected("read " + path->string() + ": " + text.error());
    if (!is_valid_utf8(*text)) return std::unexpected("read " + path->string() + ": stream did not contain valid UTF-8");
    content = std::move(*text);
  }
  const std::string header = "[" + unicode_lower(section) + "]";
  const std::string keyl = unicode_lower(key);
  const std::string line = std::string(key) + "=" + std::string(value);
  bool in = false, done = false, seen = false;
  std::vector<std::string> out;
  for (const std::string_view l : lines_of(content)) {
    const std::string t = unicode_lower(trim_white_space(l));
    if (is_header(t)) {
      if (in && !done) {
        out.push_back(line);
        done = true;
      }
      in = t == header;
      if (in) seen = true;
      out.emplace_back(l);
    } else if (in) {
      const std::string_view k = trim_white_space(before(before(t, '#'), '='));
      if (k == keyl) {
        if (keep_existing) return false;
        if (!done) {
          out.push_back(line);
          done = true;
        }
      } else {
        out.emplace_back(l);
      }
    } else {
      out.emplace_back(l);
    }
  }
  if (in && !done) out.push_back(line);
  if (!seen) {
    if (!out.empty() && !trim_white_space(out.back()).empty()) out.emplace_back();
    out.push_back("[" + std::string(section) + "]");
    out.push_back(line);
  }
  std::string text;
  for (const auto& l : out) text += l + "\r\n";
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("write " + path->string() + ": " + std::strerror(errno));
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected("write " + path->string() + ": " + why);
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

}  // namespace td::base
