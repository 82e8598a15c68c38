#include "app/lifecycle/start_facts.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/lifecycle/neighbours.h"
#include "base/build_info.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::app {

namespace asio = boost::asio;

std::string build_label() {
  const auto& info = base::build_info();
  return fmt::format("{}+{}", info.version, std::string_view(info.sha).substr(0, 7));
}

std::string format_instance_args(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 1; i < args.size() && i <= 6; ++i) {
    if (i > 1) out += ", ";
    out += '"';
    for (char c : args[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

namespace {

// Length of the Unicode white-space character at the start of `text`, 0 when there is none.
size_t white_space_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xa0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned code = ((c & 0x0fu) << 12) | ((byte(1) & 0x3fu) << 6) | (byte(2) & 0x3fu);
  if ((c & 0xf0) != 0xe0) return 0;
  const bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 ||
                     code == 0x202f || code == 0x205f || code == 0x3000;
  return space ? 3 : 0;
}

}  // namespace

bool wslconfig_mirrored(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    line = line.substr(0, line.find('#'));
    std::string compact;
    for (size_t i = 0; i < line.size();) {
      if (const size_t n = white_space_length(line.substr(i))) {
        i += n;
        continue;
      }
      compact += static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
      ++i;
    }
    if (compact == "networkingmode=mirrored") return true;
    if (end == text.size()) break;
    start = end + 1;
  }
  return false;
}

void log_wsl_networking() {
  const char* profile = std::getenv("USERPROFILE");
  if (!profile) return;
  const std::filesystem::path file = std::filesystem::path(profile) / ".wslconfig";
  const auto text = base::read_text_file(file);
  if (text && wslconfig_mirrored(*text)) {
    base::log(
        "[net] WSL networkingMode=mirrored detected, host services bound loopback-only (no LAN, no firewall "
        "prompt).");
    return;
  }
  base::log(
      "[net] ⚠ WSL runtime active but `{}` does NOT set networkingMode=mirrored. Host services are loopback-only; "
      "the in-distro workspace will NOT reach them until mirrored is enabled. Add `[wsl2]\nnetworkingMode=mirrored` "
      "and run `wsl --shutdown`.",
      file.string());
}

namespace {

asio::awaitable<void> identity_publisher(Timing timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::string version = base::build_info().version;
  bool published = false;
  for (int attempt = 1; attempt <= timing.identity_attempts && !published; ++attempt) {
    published = neighbours().publish_runtime_identity(version);
    if (!published && attempt < timing.identity_attempts) {
      timer.expires_after(timing.identity_retry);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (!published) co_return;
  for (;;) {
    timer.expires_after(timing.identity_refresh);
    co_await timer.async_wait(asio::use_awaitable);
    neighbours().publish_runtime_identity(version);
  }
}

}  // namespace

void start_identity_publisher(const Timing& timing) { base::spawn_task("identity-publisher", identity_publisher(timing)); }

}  // namespace td::app
