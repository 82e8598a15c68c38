#include "control/dock_wire.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "control/reply_waiters.h"
#include "shell/app_shell.h"

namespace td::control {
namespace {

ReplyWaiters& dock_waiters() {
  // The program has one dock, so one table of replies it is waited on for.
  static ReplyWaiters w;
  return w;
}

std::string next_dock_id(const std::string& action) {
  // Dock request ids must be unique across the whole process.
  static std::atomic<std::uint64_t> counter{0};
  return "dock-" + action + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace

boost::asio::awaitable<nlohmann::json> dock_command(SharedApp app, std::string action, nlohmann::json args,
                                                    std::chrono::seconds limit) {
  const std::string request_id = next_dock_id(action);
  auto ticket = dock_waiters().open(request_id);
  const nlohmann::json payload{{"action", action}, {"args", std::move(args)}, {"requestId", request_id}};
  if (app) {
    // Only the main window's page runs the dock; a build whose window has another label still
    // reaches it through the broadcast.
    const auto labels = co_await app->window_labels_async();
    if (std::find(labels.begin(), labels.end(), "td") != labels.end()) {
      app->emit_to("td", "dock-command", payload);
    } else {
      app->emit("dock-command", payload);
    }
  }
  auto result = co_await dock_waiters().wait(std::move(ticket), limit);
  if (result) co_return std::move(*result);
  co_return nlohmann::json{{"error", fmt::format("the dock did not report back within {}s", limit.count())},
                           {"ok", false},
                           {"pending", true},
                           {"requestId", request_id}};
}

bool deliver_dock_result(const std::string& request_id, nlohmann::json result) {
  return dock_waiters().deliver(request_id, std::move(result));
}

}  // namespace td::control
