/*
 * Answers requests about the running process: its build, its ports, its console page and the end
 * of its log. Build facts come from environment variables read on each request, so nothing has to
 * be initialised here first. The health answer is the one that is kept between requests, in a
 * shared pointer swapped atomically; the others are built afresh. Log reading is a resumable
 * protocol in which each answer carries the offset for the next request.
 */
#include "control/routes/health_routes.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/port_config.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/request_readers.h"
#include "diagnostics/diagnostics.h"
#include "windows/windows.h"

namespace td::control::routes {
namespace {

// The build's identity as the start-up code exported it; read at request time.
struct BuildStamp {
  std::string sha, local, dirty, epoch, stamp, version;
  // The health cache relies on this memberwise comparison, so a field added to the struct takes
  // part in it without further code.
  bool operator==(const BuildStamp&) const = default;
};

std::string env_text(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty comes back empty, not as the fallback. Text that is not valid
  // UTF-8 is replaced because the values go into JSON, and nlohmann's default dump throws on such
  // bytes.
  if (value == nullptr || !base::is_valid_utf8(value)) return std::string(fallback);
  return value;
}

BuildStamp build_stamp() {
  return {env_text("TD_BUILD_SHA", "unknown"), env_text("TD_BUILD_LOCAL", "unknown"),
          env_text("TD_BUILD_DIRTY", "unknown"), env_text("TD_BUILD_EPOCH", "0"),
          env_text("TD_BUILD_STAMP", "unknown"), env_text("TD_APP_VERSION", "")};
}

std::string executable_path() {
  std::error_code error;
  // Linux resolves this link to the file the process was started from. The error_code overload
  // keeps a failed lookup from throwing; it becomes an empty install_path instead.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string health_answer(const BuildStamp& build, std::uint16_t port) {
  return json_text({
      {"_hints",
       {{"eval",
         "POST /eval with {\"js\":\"...\"} returns the JS result. Use for DOM queries. Never use /eval to click "
         "buttons, use /ai-cursor/click instead."},
        {"next",
         "Check /workspace/health for the workspace editor, /container-status for workspace state, /claude/status "
         "for Claude auth, /diagnostics/all for full system health"},
        {"related",
         {"/workspace/health", "/buildinfo", "/ports", "/container-status", "/claude/status", "/diagnostics/all",
          "/wsl/status"}}}},
      {"build_dirty", build.dirty},
      {"build_epoch", build.epoch},
      {"build_local", build.local},
      {"build_sha", build.sha},
      {"narrative", "TD control API is up. Running exe is build " + build.sha + " (built " + build.local +
                        "). Compare build_sha to `git rev-parse HEAD` to confirm it's the code you shipped."},
      {"ok", true},
      {"port", port},
      {"service", "tessaren-desktop-control"},
      {"version", build.version},
  });
}

}  // namespace

// Watchdogs, agents and scripts poll /health: the answer is written again only when what it
// says has changed.
boost::asio::awaitable<DispatchResult> get_health(RouteCall&) {
  struct Written {
    BuildStamp build;
    std::uint16_t port = 0;
    std::string text;
  };
  // Shared by all requests. A published Written is const and never edited, so a request still
  // holding the old one can finish with it while another stores its successor.
  static std::atomic<std::shared_ptr<const Written>> last;
  BuildStamp build = build_stamp();
  const std::uint16_t port = base::get_runtime_ports().control;
  std::shared_ptr<const Written> written = last.load();
  // Empty on the first request. Two requests may both find the text out of date and both rebuild
  // it; each answers with its own copy and the later store stays.
  if (!written || written->port != port || written->build != build) {
    // Has to come before the next statement, which moves build away.
    std::string text = health_answer(build, port);
    written = std::make_shared<const Written>(Written{std::move(build), port, std::move(text)});
    last.store(written);
  }
  co_return ok_json_raw(written->text);
}

boost::asio::awaitable<DispatchResult> get_buildinfo(RouteCall&) {
  BuildStamp build = build_stamp();
  // Only the exact text "true" adds the mark, and only to the narrative: sha abc1234 reads there
  // as abc1234-dirty, while build_sha stays abc1234 so that it can be compared with git's output.
  std::string dirty_mark = build.dirty == "true" ? "-dirty" : "";
  co_return ok_json({
      {"_hints",
       {{"related", {"/health", "/workspace/health", "/ports"}},
        {"usage",
         "Compare build_sha to `git rev-parse HEAD` of the commit you built. Equal = running code is the code you "
         "shipped. Unequal = STALE build; rebuild before testing behavior."}}},
      {"build_dirty", build.dirty},
      {"build_epoch", build.epoch},
      {"build_local", build.local},
      {"build_sha", build.sha},
      {"build_stamp", build.stamp},
      {"dev", false},
      {"install_path", executable_path()},
      {"instance_id", diagnostics::instance_id()},
      {"narrative", "Running exe IS build " + build.sha + dirty_mark + " (built " + build.local +
                        "). If this equals the SHA you pushed, your build shipped; if not, it's STALE, rebuild "
                        "before trusting any behavior."},
      {"ok", true},
      {"pid", ::getpid()},
      {"version", build.version},
  });
}

boost::asio::awaitable<DispatchResult> get_cdp_info(RouteCall&) {
  base::PortConfig ports = base::get_runtime_ports();
  // The URL is put together from configuration without probing the port; the note in the answer
  // tells the caller that nothing listens there on Linux.
  std::string url = "http://" + ports.loopback_host() + ":" + std::to_string(ports.cdp);
  co_return ok_json({
      {"_hints",
       {{"note",
         "Use cdp_json URL to list available debug targets. Connect via WebSocket for live DOM inspection and JS "
         "evaluation."},
        {"related", {"/targets", "/devtools", "/ports"}}}},
      {"cdp_json", url + "/json"},
      {"cdp_port", ports.cdp},
      {"cdp_url", url},
      {"note",
       "No CDP on Linux: WebKitGTK has no Chrome DevTools Protocol, so nothing listens on cdp_port. Use POST "
       "/eval-in and the screenshot endpoints, which go through Tessaren's frame bus, and Ctrl+Shift+I for the Web "
       "Inspector."},
      {"ok", true},
  });
}

boost::asio::awaitable<DispatchResult> get_console(RouteCall&) {
  co_return ok_html(windows::console_page_html());
}

boost::asio::awaitable<DispatchResult> get_logs_tail(RouteCall& call) {
  std::optional<std::uint64_t> offset = readers::query_offset(call.query);
  LogTail tail = read_log_tail(base::dirs_path("tessaren-desktop.log"), offset);
  co_return ok_json({
      {"_hints",
       {{"note",
         "Pass the returned offset back as ?offset= to receive only NEW bytes next time. offset 0 (or past EOF "
         "after rotation) returns the last 64 KB."}}},
      {"data", std::move(tail.data)},
      {"offset", tail.offset},
      {"ok", true},
      {"size", tail.size},
  });
}

// Reads forward from a byte offset, or takes the last window_bytes when the offset gives no usable
// position. A file that cannot be opened yields the default LogTail, not an error.
LogTail read_log_tail(const std::filesystem::path& file, std::optional<std::uint64_t> offset,
                      std::uint64_t window_bytes, std::uint64_t cap_bytes) {
  LogTail tail;
  std::ifstream in(file, std::ios::binary);
  if (!in) return tail;
  std::error_code error;
  // The size is taken once and bounds the whole read, so bytes appended meanwhile wait for the
  // next call.
  std::uint64_t size = std::filesystem::file_size(file, error);
  if (error) size = 0;
  tail.size = size;

  std::uint64_t start = 0;
  // An offset equal to size is valid and means nothing new. A missing offset, 0, or one past the
  // end, as after rotation, falls to the window: size 100000 with window 65536 starts at 34464.
  if (offset && *offset >= 1 && *offset <= size) {
    start = *offset;
  } else if (size > window_bytes) {
    start = size - window_bytes;
  }
  // Cannot wrap below zero, since both branches above keep start at or below size.
  std::uint64_t waiting = size - start;
  std::uint64_t want = std::min(waiting, cap_bytes);
  tail.offset = start;
  if (want == 0) return tail;

  std::string data(want, '\0');
  in.seekg(static_cast<std::streamoff>(start));
  in.read(data.data(), static_cast<std::streamsize>(want));
  // A short read puts the stream in a failed state, so gcount decides the length and the zero
  // padding is cut off.
  data.resize(in ? want : static_cast<std::uint64_t>(std::max<std::streamsize>(in.gcount(), 0)));
  // When more is waiting than one answer carries, stop before a character the cap split, so the
  // next read starts on its first byte.
  if (want < waiting) data.resize(base::utf8_without_cut_tail(data).size());
  // Counts only the bytes returned. With a cap of 10, 25 bytes waiting and a two-byte character
  // starting at the tenth, 9 bytes go out and the next read begins at start + 9.
  tail.offset = start + data.size();
  tail.data = std::move(data);
  return tail;
}

}  // namespace td::control::routes
