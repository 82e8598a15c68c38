/*
 * Answers the requests for liveness, build identity, the debugging port, the console page and the
 * log tail. The build's identity is scanned from the environment into a view, then copied into an
 * owning BuildStamp where it has to last. The polled health answer compares a fresh view with the
 * stamp behind its last text and reuses that text on a match, while the build answer is composed
 * anew each time. Log reading is split: the handler parses the offset and names the file, and
 * read_log_tail picks the bytes, its returned offset leading the caller to the next read.
 */
#include "control/health_routes.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/port_config.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/request_readers.h"
#include "core/diagnostics/diagnostics.h"
#include "core/windows/windows.h"

namespace td::control::routes {
namespace {

// The build's identity as the start-up code exported it; read at request time.
struct BuildStamp {
  // The order matters: owned() below fills these members by position, and since all are strings a
  // swap would still compile.
  std::string sha, local, dirty, epoch, stamp, version;
  bool operator==(const BuildStamp&) const = default;
};

// The same, as the environment holds it now: the texts stay valid until the environment changes,
// which is enough to compare them with the last answer's or to copy them.
struct BuildStampView {
  // The defaults are literals and so outlive any view. Only version has none: without
  // TD_APP_VERSION it is empty text, not "unknown".
  std::string_view sha = "unknown", local = "unknown", dirty = "unknown", epoch = "0", stamp = "unknown", version;

  // A field left out here would let get_health go on sending an outdated answer after that
  // variable changed. stamp is compared although health_answer does not print it, so a change
  // there costs one rewrite to the same text.
  bool same_as(const BuildStamp& build) const {
    return sha == build.sha && local == build.local && dirty == build.dirty && epoch == build.epoch &&
           stamp == build.stamp && version == build.version;
  }
  BuildStamp owned() const {
    return {std::string(sha),   std::string(local), std::string(dirty),
            std::string(epoch), std::string(stamp), std::string(version)};
  }
};

// One pass over the environment for all six variables (GET /health is polled, and each getenv
// walks the whole environment); the first definition of a name counts, as for getenv. A value
// that is not UTF-8 is left at its default.
BuildStampView build_stamp_view() {
  struct Variable {
    std::string_view name;
    // A pointer to member lets one loop store any of the six values; a new variable needs a table
    // row, a view field, and its place in same_as and owned.
    std::string_view BuildStampView::*member;
  };
  static constexpr Variable kVariables[] = {
      {"TD_BUILD_SHA", &BuildStampView::sha},     {"TD_BUILD_LOCAL", &BuildStampView::local},
      {"TD_BUILD_DIRTY", &BuildStampView::dirty}, {"TD_BUILD_EPOCH", &BuildStampView::epoch},
      {"TD_BUILD_STAMP", &BuildStampView::stamp}, {"TD_APP_VERSION", &BuildStampView::version},
  };
  BuildStampView view;
  bool seen[std::size(kVariables)] = {};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    // Tested left to right, so an entry shorter than three characters stops at its terminating
    // zero and is not read past its end.
    if (text[0] != 'T' || text[1] != 'D' || text[2] != '_') continue;
    const std::string_view definition(text);
    const std::size_t equals = definition.find('=');
    if (equals == std::string_view::npos) continue;
    for (std::size_t i = 0; i < std::size(kVariables); ++i) {
      if (seen[i] || definition.substr(0, equals) != kVariables[i].name) continue;
      // Marked before the value is checked: a first definition that is not UTF-8 still uses up the
      // name, and a later duplicate cannot replace the default.
      seen[i] = true;
      const std::string_view value = definition.substr(equals + 1);
      if (base::is_valid_utf8(value)) view.*kVariables[i].member = value;
      break;
    }
  }
  return view;
}

BuildStamp build_stamp() { return build_stamp_view().owned(); }

// Empty text when the link cannot be read; the error_code overload keeps that from throwing.
std::string executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

// The text depends on these two arguments alone, which is what lets get_health reuse it. Anything
// else that varies must also be stored in Written and compared there.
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
  // Each server thread keeps the answer it last wrote, so that requests on different threads
  // share nothing (used before the first suspension only: the coroutine stays on one thread).
  thread_local std::optional<Written> last;
  const BuildStampView build = build_stamp_view();
  const std::uint16_t port = base::get_runtime_ports().control;
  // The first request on a thread finds no answer and writes one; later ones write only after a
  // change of port or stamp.
  if (!last || last->port != port || !build.same_as(last->build)) {
    BuildStamp owned = build.owned();
    // Composed before the stamp is moved into last, since the move empties it.
    std::string text = health_answer(owned, port);
    last = Written{std::move(owned), port, std::move(text)};
  }
  // The text is not moved out, because the next request on this thread may send it again.
  co_return ok_json_raw(last->text);
}

boost::asio::awaitable<DispatchResult> get_buildinfo(RouteCall&) {
  BuildStamp build = build_stamp();
  // Only the exact text "true" adds the mark: sha "abc" reads "abc-dirty" then, and plain "abc"
  // when dirty is "false" or "unknown".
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
  // Built from the configured port without probing it, so the URL is given whether or not
  // something listens there.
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

// With 1000 bytes and a window of 100, offset 950 yields bytes 950 to 999, while no offset, 0 or
// 1200 yields 900 to 999. A file that cannot be opened gives the untouched LogTail.
LogTail read_log_tail(const std::filesystem::path& file, std::optional<std::uint64_t> offset,
                      std::uint64_t window_bytes, std::uint64_t cap_bytes) {
  LogTail tail;
  std::ifstream in(file, std::ios::binary);
  if (!in) return tail;
  std::error_code error;
  std::uint64_t size = std::filesystem::file_size(file, error);
  if (error) size = 0;
  tail.size = size;

  std::uint64_t start = 0;
  // An offset equal to the size is accepted and leads to an empty answer, the usual case for a
  // poller that is up to date.
  if (offset && *offset >= 1 && *offset <= size) {
    start = *offset;
  } else if (size > window_bytes) {
    start = size - window_bytes;
  }
  // Neither branch sets start beyond size, so this unsigned subtraction cannot wrap.
  const std::uint64_t want = std::min(size - start, cap_bytes);
  // The next read starts at the size read here, also when the cap left bytes in between unread.
  tail.offset = size;
  if (want == 0) return tail;

  std::string data(want, '\0');
  in.seekg(static_cast<std::streamoff>(start));
  in.read(data.data(), static_cast<std::streamsize>(want));
  // The buffer was filled with zero bytes, so if the file shrank after its size was taken, data
  // stays empty instead of carrying that padding.
  if (!in) return tail;
  tail.data = std::move(data);
  return tail;
}

}  // namespace td::control::routes
