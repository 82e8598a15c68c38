#pragma once

// A few minutes after each start, one look at which of the editor extensions the product relies
// on are missing from the workspace, with a toast that names the install command.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::diagnostics {

// What the check does with one listing (the installed identifiers, or why there are none).
void judge_installed_extensions(const std::optional<std::string>& installed);

// A toast to every window when the application is registered; always logged.
void pane_toast(const std::string& kind, const std::string& message, const std::string& detail,
                std::uint64_t duration_ms, const std::string& group);

class ExtensionCheck {
 public:
  struct Options {
    std::chrono::milliseconds first_delay = std::chrono::seconds(180);
    std::chrono::milliseconds list_limit = std::chrono::seconds(30);
  };
  struct Boundaries {
    base::Clock& clock;
    // Runs the listing script in the workspace.
    std::function<boost::asio::awaitable<workspace::ExecResult>(std::string script)> list;
  };
  // The workspace's own listing, as the user's workspace account runs it.
  static boost::asio::awaitable<workspace::ExecResult> list_in_workspace(std::string script);

  explicit ExtensionCheck(Boundaries boundaries) : ExtensionCheck(std::move(boundaries), Options{}) {}
  ExtensionCheck(Boundaries boundaries, Options options) : boundaries_(std::move(boundaries)), options_(options) {}

  // After the first delay, one listing and its verdict.
  boost::asio::awaitable<void> run();
  // Starts the check in a task of its own; returns at once.
  void spawn();

 private:
  Boundaries boundaries_;
  Options options_;
};

}  // namespace td::diagnostics
