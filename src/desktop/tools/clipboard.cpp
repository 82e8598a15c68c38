/*
 * Puts pictures and text on the desktop's clipboard and reports success only after a read-back. An
 * X clipboard is served by a living process, so clipboard_set_image saves the PNG and starts this
 * program again with --clipboard-hold, first as a systemd unit, then as a detached child. Another
 * helper run, --clipboard-check, lists what the clipboard offers, and read_back repeats it until
 * image/png appears. If that fails, the running program offers the picture itself and through
 * wl-copy or xclip. Both helper runs enter at clipboard_helper_main.
 */
#include "desktop/tools/clipboard.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/dirs.h"
#include "base/json_file.h"
#include "control/answers.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "desktop/tools/picture.h"
#include "desktop/tools/reaper.h"
#include "shell/clipboard.h"
#include "shell/main_thread.h"
#include "shell/main_wait.h"

namespace td::desktop::parts {
namespace fs = std::filesystem;

namespace {

// Past this a clipboard call counts as failed, so a stuck main thread can't hold the caller for
// good.
constexpr std::chrono::milliseconds kMainThreadWait{5000};
// A clipboard owner that never answers must not hold up a read-back try.
constexpr std::chrono::seconds kCheckLimit{10};
// The holder needs a moment to take the clipboard; it is read back until it shows the image.
constexpr std::chrono::milliseconds kReadBackPause{300};
// With the pause before each try, a holder that never shows the image costs at least 10 * 300 ms =
// 3 s.
constexpr int kReadBackTries = 10;
// A clipboard tool is looked at this many times, this far apart, before it counts as serving.
constexpr int kToolChecks = 20;
// 20 checks of 50 ms give a tool one second to end by itself.
constexpr std::chrono::milliseconds kToolCheckPause{50};
// Twelve hours, passed to the holder as its limit. clipboard_set_image gives the reaper 13 hours,
// so the holder's own limit runs out first.
constexpr std::chrono::seconds kHoldLimit{43'200};

// A variable that is set but empty gives an empty string, not nullopt, so callers test for both.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// GDK_BACKEND=x11 makes GTK use X even in a Wayland session, so the holder and the checker look at
// the same clipboard.
std::vector<std::pair<std::string, std::string>> helper_env(const XEnv& env) {
  std::vector<std::pair<std::string, std::string>> vars{{"GDK_BACKEND", "x11"}, {"DISPLAY", env.display}};
  if (env.authority) vars.emplace_back("XAUTHORITY", *env.authority);
  return vars;
}

// app_slot returns a plain reference, so this must be held around each use of it.
std::mutex app_mutex;
shell::AppHandle& app_slot() {
  // The program has one application, kept for the clipboard's main-thread calls.
  static shell::AppHandle app;
  return app;
}

// Runs in the helper process, with the file as the third argument, and stays in
// hold_clipboard_picture while the clipboard is held. It exits with 2 for a missing or unreadable
// file, 3 without a display, 4 when refused and 0 when the hold has ended.
int hold_main(std::span<const std::string> args) {
  const std::string file = args.size() > 2 ? args[2] : std::string();
  auto png = file.empty() ? std::expected<std::string, std::string>(std::unexpected(std::string()))
                          : base::read_text_file(file);
  if (!png) {
    fmt::print(stderr, "no file {}\n", file);
    return 2;
  }
  switch (shell::hold_clipboard_picture(std::move(*png), file_uri(file), kHoldLimit)) {
    case shell::ClipboardHold::no_display: fmt::print(stderr, "no display\n"); return 3;
    case shell::ClipboardHold::refused: fmt::print(stderr, "clipboard refused\n"); return 4;
    case shell::ClipboardHold::ended: break;
  }
  return 0;
}

// Prints the offered types on one line, which read_back searches. The exit code sums it up: 0 with
// image/png, 1 without it, 3 when there is no display.
int check_main() {
  const auto targets = shell::clipboard_targets();
  if (!targets) {
    std::fputs("NODISPLAY\n", stdout);
    return 3;
  }
  std::string line;
  bool png = false;
  for (const std::string& name : *targets) {
    if (!line.empty()) line += ' ';
    line += name;
    png = png || name == "image/png";
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return png ? 0 : 1;
}

// wl-copy and xclip, each given the image's bytes on standard input; the first that takes them wins.
bool offer_through_tools(const std::string& path) {
  std::vector<base::ChildLaunch> tools;
  if (std::getenv("WAYLAND_DISPLAY")) {
    base::ChildLaunch wl;
    wl.argv = {"wl-copy", "--type", "image/png"};
    tools.push_back(std::move(wl));
  }
  if (std::getenv("DISPLAY")) {
    base::ChildLaunch xclip;
    xclip.argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-i"};
    tools.push_back(std::move(xclip));
  }
  for (auto& launch : tools) {
    // The saved file holds the PNG bytes: as standard input it ends where a closed pipe would, and
    // a tool still serving after the checks needs nothing more of ours.
    launch.input_file = path;
    launch.stdout_mode = base::OutputMode::discard;
    launch.stderr_mode = base::OutputMode::discard;
    auto child = base::Child::spawn(launch);
    if (!child) continue;
    std::optional<base::ChildResult> ended;
    for (int check = 0; check < kToolChecks && !ended; ++check) ended = child->wait_exit(kToolCheckPause);
    // Still running after the checks means that the tool is serving the clipboard. It has to live
    // on for that, so it is released and not waited for.
    if (!ended) {
      child->release();
      return true;
    }
    // An exit with 0 counts too, as wl-copy leaves a background process to serve. Another outcome
    // moves on to the next tool.
    if (ended->exit_code == 0) return true;
  }
  return false;
}

}  // namespace


void remember_app(const shell::AppHandle& app) {
  std::lock_guard lock(app_mutex);
  // The first real handle stays; empty and later ones are ignored.
  if (!app_slot() && app) app_slot() = app;
}

shell::AppHandle remembered_app() {
  std::lock_guard lock(app_mutex);
  return app_slot();
}

// A display that isn't blank is taken as it stands. Otherwise the lowest number among the socket
// names wins: X10, X1 and X0 give ":0".
std::optional<std::string> x_display_from(std::optional<std::string_view> display,
                                          std::span<const std::string> socket_names) {
  if (display && !base::trim_white_space(*display).empty()) return std::string(*display);
  std::optional<std::uint32_t> smallest;
  for (const std::string& name : socket_names) {
    if (!name.starts_with('X')) continue;
    std::string_view digits = std::string_view(name).substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Ten digits are enough for the largest 32-bit number, 4294967295, and keep stoull from
    // overflowing and throwing. The test after it drops what is still too large, such as
    // X9999999999.
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::uint64_t number = std::stoull(std::string(digits));
    if (number > 0xFFFF'FFFFull) continue;
    if (!smallest || number < *smallest) smallest = static_cast<std::uint32_t>(number);
  }
  if (!smallest) return std::nullopt;
  return fmt::format(":{}", *smallest);
}

std::optional<XEnv> x_env() {
  std::vector<std::string> sockets;
  std::error_code ec;
  // The error_code overloads don't throw: a missing folder just gives no sockets, and DISPLAY can
  // still decide.
  for (fs::directory_iterator it("/tmp/.X11-unix", ec), end; !ec && it != end; it.increment(ec)) {
    sockets.push_back(base::utf8_lossy(it->path().filename().native()));
  }
  const auto display_value = env_text("DISPLAY");
  auto display = x_display_from(display_value ? std::optional<std::string_view>(*display_value) : std::nullopt, sockets);
  if (!display) return std::nullopt;
  XEnv env{*display, std::nullopt};
  // XAUTHORITY wins; without it the first Xwayland key file of Mutter in the runtime folder is
  // used. Finding neither isn't an error: the display is returned without an authority.
  if (auto auth = env_text("XAUTHORITY"); auth && !auth->empty()) {
    env.authority = *auth;
  } else if (auto runtime = env_text("XDG_RUNTIME_DIR")) {
    ec.clear();
    for (fs::directory_iterator it(*runtime, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().native().starts_with(".mutter-Xwaylandauth.")) {
        env.authority = base::utf8_lossy(it->path().native());
        break;
      }
    }
  }
  return env;
}

std::string file_uri(std::string_view path) {
  std::string uri = "file://";
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == '_' || c == '~';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

std::string self_exe() {
  // In an AppImage, /proc/self/exe points into a mount that goes away with the program. The holder
  // may live longer, so it is started from the image file itself.
  if (auto image = env_text("APPIMAGE"); image && !image->empty()) return *image;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return base::utf8_lossy(self.native());
  return "/usr/bin/velk-tessaren";
}

// Returns the whole list of types once image/png is among them. Only the type name is compared,
// not the picture. A check that can't be run or times out uses up one try.
std::optional<std::string> read_back(const std::optional<XEnv>& env, base::Clock& clock) {
  if (!env) return std::nullopt;
  for (int attempt = 0; attempt < kReadBackTries; ++attempt) {
    (void)clock.block_for(kReadBackPause);
    base::ChildLaunch launch;
    launch.argv = {self_exe(), "--clipboard-check"};
    launch.env = helper_env(*env);
    launch.stderr_mode = base::OutputMode::discard;
    auto result = base::run(launch, kCheckLimit);
    if (!result) continue;
    const std::string_view text = base::trim_white_space(result->out);
    for (std::string_view word : base::split_ascii_whitespace(text)) {
      if (word == "image/png") return std::string(text);
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> clipboard_set_image(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                                     std::uint32_t height, base::Clock& clock) {
  auto png = png_from_rgba(rgba, width, height);
  if (!png) return std::unexpected(png.error());
  const fs::path folder = base::dirs_path_pub("annotations");
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::uint64_t stamp = control::now_ms(clock);
  const fs::path file = folder / fmt::format("clipboard-{}.png", stamp);
  // The holders and the fallback tools get the picture by path, so it must be on disk before one
  // of them starts; a failed write ends the call.
  if (auto written = base::write_file_atomic(file, *png, 0644); !written) return std::unexpected(written.error());
  const std::string path = base::utf8_lossy(file.native());
  const std::optional<XEnv> env = x_env();

  if (env) {
    std::string kind;
    base::ChildLaunch unit;
    // A user unit isn't our child and goes on after we exit. It doesn't inherit our environment,
    // so the display is passed with --setenv, and the stamp gives each unit its own name.
    unit.argv = {"systemd-run", "--user", "--quiet", "--collect", fmt::format("--unit=velk-tessaren-clipboard-{}", stamp),
                 "--setenv=GDK_BACKEND=x11", fmt::format("--setenv=DISPLAY={}", env->display)};
    if (env->authority) unit.argv.push_back(fmt::format("--setenv=XAUTHORITY={}", *env->authority));
    unit.argv.insert(unit.argv.end(), {self_exe(), "--clipboard-hold", path});
    unit.stdout_mode = base::OutputMode::discard;
    unit.stderr_mode = base::OutputMode::discard;
    // Waits for systemd-run to start the unit, not for the holder to end.
    auto unit_run = base::run(unit, std::chrono::seconds(30));
    std::string unit_outcome;
    if (unit_run && unit_run->success()) {
      kind = "its own systemd unit";
    } else {
      unit_outcome = unit_run ? (unit_run->exit_code ? fmt::format("exit status {}", *unit_run->exit_code)
                                                     : std::string("did not finish"))
                              : unit_run.error();
      base::ChildLaunch detached;
      detached.argv = {self_exe(), "--clipboard-hold", path};
      detached.env = helper_env(*env);
      detached.stdout_mode = base::OutputMode::discard;
      detached.stderr_mode = base::OutputMode::discard;
      auto holder = base::Child::spawn(detached);
      if (holder) {
        // The holder lives on in its own process group, after us too; while we run, a task of
        // ours reaps it once it ends.
        reap_when_done("clipboard holder", std::move(*holder), std::chrono::hours(13), clock);
        kind = "a detached process";
      } else {
        base::log("[clipboard] holder failed: {}", fmt::format("{} (systemd-run: {})", holder.error(), unit_outcome));
      }
    }
    // A started holder proves nothing yet; success needs the read-back, and without it the
    // fallbacks below are tried.
    if (!kind.empty()) {
      if (auto seen = read_back(env, clock)) {
        base::log("[clipboard] held by {}; read-back: {}", kind, *seen);
        return {};
      }
      base::log("[clipboard] holder started ({}) but the read-back has no image/png", kind);
    }
  }

  // Reached when there is no X display or no holder was confirmed. What the program offers here
  // itself lasts only while it runs.
  const shell::AppHandle app = remembered_app();
  if (!app) return std::unexpected(std::string("no app"));
  {
    // The lambda owns its bytes and address, because the wait may give up before the main thread
    // runs it.
    auto offer = [png = *png, address = file_uri(path)]() mutable {
      return shell::offer_clipboard_picture(std::move(png), std::move(address), false);
    };
    (void)shell::wait_on_main(std::move(offer), kMainThreadWait);
  }
  (void)offer_through_tools(path);
  // Without a display nothing can be read back, so the call ends with the error whatever the tools
  // reported; the picture stays on disk.
  if (env) {
    if (auto seen = read_back(env, clock)) {
      base::log("[clipboard] held by Tessaren (fallback); read-back: {}", *seen);
      return {};
    }
  }
  return std::unexpected(fmt::format(
      "could not confirm the image is on the clipboard (no read-back of image/png). It is saved at {}", path));
}

std::expected<void, std::string> clipboard_set_text(std::string_view text) {
  // The desktop's clipboard manager keeps the text once this program is gone.
  auto set_and_read_back = [copy = std::string(text)] { return shell::copy_text_to_clipboard(copy, true); };
  // A timeout counts the same as a read-back that doesn't match.
  const bool ok = shell::wait_on_main(std::move(set_and_read_back), kMainThreadWait).value_or(false);
  base::log("[clipboard] text ({} chars) -> {}", base::utf8_length(text), ok ? "ok, read back" : "NOT confirmed");
  if (!ok) return std::unexpected(std::string("the clipboard read-back did not match"));
  return {};
}

int clipboard_helper_main(std::span<const std::string> args) {
  // The first argument is the program's name and the second the mode; with no mode the text is
  // empty and falls through to the error.
  const std::string_view mode = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  if (mode == "--clipboard-hold") return hold_main(args);
  if (mode == "--clipboard-check") return check_main();
  fmt::print(stderr, "unknown clipboard helper run {}\n", mode);
  return 2;
}

}  // namespace td::desktop::parts
