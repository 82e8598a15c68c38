/*
 * Pictures the program's main window and, where the page gives a rectangle for the named panel,
 * cuts that panel out of the picture. The work runs in order on a blocking thread: find the page
 * in the debugging list, ask it through the control port for the rectangle, have the companion
 * tool capture the window, then crop the file. A missing page or a failed capture ends the job
 * with an error text, while a missing rectangle or crop falls back to the full picture. The port,
 * tool name and limits come from one shared PanelShotPeers.
 */
#include "setup/panel_screenshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "net/loopback_judge.h"
#include "setup/scripts.h"
#include "shell/images.h"

namespace td::setup {
namespace {

using nlohmann::json;

// The one limit bounds both the connecting and the whole request. An error here means no answer
// came; the callers read only the body of an answer and do not look at its status.
std::expected<net::HttpResponse, std::string> http(std::string method, std::string url, std::string body,
                                                   std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = limit;
  request.connect_timeout = limit;
  // Every port asked here is a fixed loopback port (the DevTools port above all): only a listener
  // of the desktop user's or the workspace's is believed.
  request.check_connection = net::loopback_distrust;
  if (!body.empty()) {
    request.body = std::move(body);
    request.headers.set("Content-Type", "application/json");
  }
  return net::fetch(request);
}

// The answer as JSON, or failing that its text without surrounding blanks and double quotes.
std::optional<json> parse_clip(const std::string& body) {
  // With exceptions off, a bad text gives a discarded value instead of a throw. A body of
  // "{"x":1}" with its outer quotes is not JSON, so the second try strips the quotes and parses
  // {"x":1}.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    std::string_view text = base::trim(body);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
  }
  return parsed;
}

// Asks the page for the panel's rectangle through the control port's /eval. Just "setup" and
// "vscode" have a measuring script; any other name gives nothing, and take then answers with the
// full picture.
std::optional<json> measure(const base::PortConfig& ports, const std::string& panel,
                            std::chrono::milliseconds limit) {
  std::string_view script;
  if (panel == "setup") {
    script = setup_panel_rect_script();
  } else if (panel == "vscode") {
    script = editor_frame_rect_script();
  } else {
    return std::nullopt;
  }
  const json body = {{"js", script}};
  auto answer =
      http("POST", fmt::format("http://{}:{}/eval", ports.loopback_host(), ports.control), body.dump(), limit);
  if (!answer) return std::nullopt;
  return parse_clip(answer->body);
}

// The full-window file the companion app wrote, or nothing when the window or its picture
// cannot be had.
std::optional<std::string> capture_main_window(const PanelShotPeers& peers) {
  auto listed = http("GET", fmt::format("http://127.0.0.1:{}/api/windows", peers.window_list_port), "",
                     peers.request_limit);
  if (!listed) return std::nullopt;
  const json answer = json::parse(listed->body, nullptr, false);
  if (!answer.is_object()) return std::nullopt;
  // The list is taken from data.windows first and from a top-level windows array second, so both
  // answer shapes work.
  const json* windows = nullptr;
  if (auto data = answer.find("data"); data != answer.end() && data->is_object()) {
    if (auto inner = data->find("windows"); inner != data->end() && inner->is_array()) windows = &*inner;
  }
  if (!windows) {
    if (auto top = answer.find("windows"); top != answer.end() && top->is_array()) windows = &*top;
  }
  if (!windows) return std::nullopt;
  const json* window = nullptr;
  for (const json& entry : *windows) {
    // The default-made iterator is never compared: the is_object test on the next line
    // short-circuits before it.
    const auto title = entry.is_object() ? entry.find("title") : json::const_iterator();
    if (!entry.is_object() || title == entry.end() || !title->is_string()) continue;
    const std::string& text = title->get_ref<const std::string&>();
    // The blank after the name matters: "Tessaren - x" matches, "Tessarenx" does not. The first
    // match in list order wins.
    if (text == "Tessaren" || text.starts_with("Tessaren ")) {
      window = &entry;
      break;
    }
  }
  if (!window) return std::nullopt;
  const auto hwnd = window->find("hwnd");
  if (hwnd == window->end() || !hwnd->is_number_integer()) return std::nullopt;
  // A handle above the signed 64-bit maximum would turn negative in the conversion below and name
  // another window, so it is refused.
  if (hwnd->is_number_unsigned() &&
      hwnd->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const json args = {{"hwnd", hwnd->get<std::int64_t>()}};
  base::ChildLaunch launch;
  launch.argv = {peers.bridge_cli, "desktop_screenshot_window", args.dump()};
  launch.stderr_mode = base::OutputMode::discard;
  // The outcome is judged by the JSON printed on standard output, not by the exit code: without a
  // non-empty savedTo there is no picture.
  auto ran = base::run(launch, peers.capture_limit);
  if (!ran || ran->timed_out) return std::nullopt;
  const json printed = json::parse(base::utf8_lossy(ran->out), nullptr, false);
  if (!printed.is_object()) return std::nullopt;
  const auto saved = printed.find("savedTo");
  if (saved == printed.end() || !saved->is_string() || saved->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return saved->get<std::string>();
}

// Reads one member as whole pixels, rounding down: 12.9 gives 12. A missing, non-numeric or
// negative member gives 0, which crop treats as no area when it is the width or height.
std::uint32_t pixels(const json& clip, const char* key) {
  const auto it = clip.find(key);
  if (it == clip.end() || !it->is_number()) return 0;
  const double value = it->get<double>();
  if (!(value > 0)) return 0;
  // Converting a double outside the target's range is undefined behaviour, so large values stop at
  // the 32-bit maximum.
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(value);
}

// Writes the bytes to a new file only: the name in the shared temporary folder is one others can
// guess, so a file or link already there is never written through.
bool write_new_file(const std::string& path, std::string_view bytes) {
  // Mode 0600 keeps the picture readable by its owner alone, and O_CLOEXEC keeps the descriptor
  // out of child processes started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where the last call stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released after a short write too.
  return ::close(fd) == 0 && written == bytes.size();
}

// The cropped file when a crop was made.
std::optional<std::string> crop(const std::string& full, const json& clip, const std::string& panel,
                                std::int64_t stamp) {
  const std::uint32_t x = pixels(clip, "x");
  const std::uint32_t y = pixels(clip, "y");
  const std::uint32_t width = pixels(clip, "width");
  const std::uint32_t height = pixels(clip, "height");
  if (width == 0 || height == 0) return std::nullopt;
  const auto part = shell::crop_image_file(full, shell::PixelRect{x, y, width, height});
  if (!part) return std::nullopt;
  // The panel name becomes part of a path. Only names measure knows get this far, so a name added
  // there must also be fit for a file name.
  const std::string cropped = fmt::format("/tmp/td-screenshot-{}-{}-cropped.png", panel, stamp);
  // A failed save only leaves the named file missing.
  if (*part) (void)write_new_file(cropped, **part);
  base::log("[screenshot] Cropped {}x{} at ({},{}) → {}", width, height, x, y, cropped);
  return cropped;
}

// Blocks for up to three requests and one capture, so it belongs on the blocking pool. The page's
// socket address is only checked for presence; the measuring itself goes through the control port.
std::expected<json, std::string> take(const std::string& panel, const PanelShotPeers& peers, const base::Clock& clock) {
  const base::PortConfig ports = base::PortConfig::load();
  const std::int64_t stamp =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  auto listed = http("GET", fmt::format("http://{}:{}/json/list", ports.loopback_host(), ports.cdp), "",
                     peers.request_limit);
  if (!listed) return std::unexpected(fmt::format("CDP not available: {}", listed.error()));
  json targets;
  try {
    targets = json::parse(listed->body);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("CDP parse error: {}", e.what()));
  }
  if (!targets.is_array()) return std::unexpected(std::string("CDP parse error: the page list is not an array"));
  const json* page = nullptr;
  for (const json& target : targets) {
    const auto url = target.is_object() ? target.find("url") : json::const_iterator();
    if (target.is_object() && url != target.end() && url->is_string() &&
        url->get_ref<const std::string&>().find("localhost:1420") != std::string::npos) {
      page = &target;
      break;
    }
  }
  if (!page) return std::unexpected(std::string("No TD page found in CDP targets"));
  if (const auto socket = page->find("webSocketDebuggerUrl"); socket == page->end() || !socket->is_string()) {
    return std::unexpected(std::string("No WebSocket URL for CDP page"));
  }

  // The rectangle is asked for before the capture, and its absence is not an error yet: the full
  // picture can still be answered.
  const std::optional<json> clip = measure(ports, panel, peers.request_limit);
  const std::optional<std::string> full = capture_main_window(peers);
  if (!full) {
    return std::unexpected(fmt::format("Could not capture screenshot of panel '{}', TD window not found", panel));
  }

  if (clip && clip->is_object() && !clip->contains("error")) {
    if (auto cropped = crop(*full, *clip, panel, stamp)) {
      return json{{"ok", true}, {"panel", panel}, {"full", *full}, {"cropped", *cropped}, {"clip", *clip}};
    }
  }
  return json{{"ok", true}, {"panel", panel}, {"path", *full}};
}

}  // namespace

PanelShotPeers& panel_shot_peers() {
  // The program has one companion app, so one set of its peers and limits.
  static PanelShotPeers peers;
  return peers;
}

boost::asio::awaitable<std::expected<json, std::string>> screenshot_panel(shell::AppHandle, std::string panel,
                                                                          const base::Clock& clock) {
  // The peers are copied before the work is posted, so a later change to the shared set does not
  // reach a running capture. The clock is held by reference and must outlive the work.
  const PanelShotPeers peers = panel_shot_peers();
  auto work = [panel = std::move(panel), peers, &clock] { return take(panel, peers, clock); };
  auto taken = base::post_blocking("screenshot-panel", std::move(work));
  co_return co_await std::move(taken);
}

}  // namespace td::setup
