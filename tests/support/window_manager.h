#pragma once

// A window manager on the test's display (an entry's display of its own), ready before the test
// maps a window: minimise, maximise and move need one that manages the screen.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/child_process.h"

namespace td::test {

namespace window_manager_detail {

inline std::string xprop(std::vector<std::string> args) {
  args.insert(args.begin(), "xprop");
  auto ran = base::run({.argv = std::move(args)}, std::chrono::seconds(10));
  return ran && ran->success() ? ran->out : std::string();
}

// The window the screen's window manager names as its own (_NET_SUPPORTING_WM_CHECK) while that
// window still exists and is openbox's; empty otherwise (none runs, or one ended and left the
// root's property behind).
inline std::string managing_window() {
  const std::string root = xprop({"-root", "_NET_SUPPORTING_WM_CHECK"});
  const auto at = root.find("# ");
  if (at == std::string::npos) return {};
  std::string id = root.substr(at + 2);
  id = id.substr(0, id.find_first_of(" \n,"));
  if (id.empty()) return {};
  return xprop({"-id", id, "_NET_WM_NAME"}).find("\"Openbox\"") == std::string::npos ? std::string() : id;
}

// The process openbox names on the root window as the one managing the screen (_OPENBOX_PID).
inline std::string managing_pid() {
  const std::string root = xprop({"-root", "_OPENBOX_PID"});
  const auto at = root.find("= ");
  if (at == std::string::npos) return {};
  std::string pid = root.substr(at + 2);
  return pid.substr(0, pid.find_first_of(" \n"));
}

}  // namespace window_manager_detail

// Starts openbox and waits until it manages the screen. The one a previous test of this display
// started may still be ending: a second openbox would then see it, exit at once and leave the
// screen without a manager as soon as the first one is gone, so this one replaces it and counts
// as ready only once the screen names a live manager window and this openbox's process as the
// manager. The window's id alone cannot tell them apart: when the old one has gone by the time the
// new one connects, the X server hands the new one the same id range, and so the same window id.
// None by the limit is no window manager (the test says so), not one that may still come.
inline std::optional<base::Child> start_window_manager(std::vector<std::pair<std::string, std::string>> env = {},
                                                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  base::ChildLaunch wm;
  wm.argv = {"openbox", "--replace", "--sm-disable"};
  wm.env = std::move(env);
  wm.stdout_mode = base::OutputMode::discard;
  wm.stderr_mode = base::OutputMode::discard;
  auto started = base::Child::spawn(wm);
  if (!started) return std::nullopt;
  const std::string ours = std::to_string(started->pid());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (window_manager_detail::managing_pid() == ours && !window_manager_detail::managing_window().empty()) {
      return std::move(*started);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace td::test
