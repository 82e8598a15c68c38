/*
 * Supplies start-up facts: a build name, a readable form of the arguments and the verdict on WSL's
 * networking mode. log_wsl_networking reads the user's settings file and hands its text to
 * wslconfig_mirrored, which works on the text alone. The identity publisher is a separate
 * background task with its own copy of the timings; it ends if its first round of attempts fails
 * and otherwise keeps refreshing.
 */
#include "app/lifecycle/start_facts.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/tasks.h"
#include "base/build_info.h"
#include "base/debug_form.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/diagnostics/diagnostics.h"

namespace td::app {

namespace asio = boost::asio;

std::string build_label() {
  const auto& info = base::build_info();
  return fmt::format("{}+{}", info.version, std::string_view(info.sha).substr(0, 7));
}

std::string format_instance_args(const std::vector<std::string>& args) {
  const std::span<const std::string> all(args);
  // An empty list is kept as it is, because subspan(1) on an empty span is undefined. Of nine
  // entries, the program path goes and the first six of the other eight are shown.
  const auto after_program = all.empty() ? all : all.subspan(1);
  return base::debug_form(after_program.first(std::min<size_t>(6, after_program.size())));
}

bool wslconfig_mirrored(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    line = line.substr(0, line.find('#'));
    std::string compact;
    for (size_t i = 0; i < line.size();) {
      const base::Utf8Char c = base::decode_utf8(line, i);
      // Bytes that are not valid UTF-8 are kept, so a damaged line cannot shrink into a match.
      if (!c.valid || !base::is_white_space(c.value)) compact.append(line.substr(i, c.length));
      i += c.length;
    }
    if (base::iequals(compact, "networkingmode=mirrored")) return true;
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
  // A file that cannot be read ends here too, like one without the setting.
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
  // Each attempt sends its requests from the blocking pool, never from the run time's thread.
  auto attempt_once = [version] { return diagnostics::publish_runtime_identity(version); };
  // With the default timing this tries up to 60 times, a minute apart, so it gives up after about
  // an hour; the wait also follows the last failed try.
  for (int attempt = 1; attempt <= timing.identity_attempts && !published; ++attempt) {
    published = co_await base::post_blocking("runtime-identity", attempt_once);
    if (!published) {
      timer.expires_after(timing.identity_retry);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (!published) co_return;
  // A refresh that fails is not retried early: the next one comes after the usual wait, four hours
  // by default.
  for (;;) {
    timer.expires_after(timing.identity_refresh);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await base::post_blocking("runtime-identity", attempt_once);
  }
}

}  // namespace

void start_identity_publisher(const Timing& timing) { base::spawn_task("identity-publisher", identity_publisher(timing)); }

}  // namespace td::app
