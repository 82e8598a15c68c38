#include "control/control_start.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/ai/ai.h"
#include "base/tasks.h"

namespace td::control {
namespace {

void schedule_startup_task(std::chrono::milliseconds delay) {
  // The process schedules its startup task once, however often start is asked.
  static std::once_flag once;
  std::call_once(once, [delay] {
    auto timer = std::make_shared<boost::asio::steady_timer>(base::blocking_pool().get_executor(), delay);
    timer->async_wait([timer](const boost::system::error_code& ec) {
      if (ec) return;
      ai::rename_legacy_thread_names();
    });
  });
}

}  // namespace

base::Slot<ControlApp>& control_app() {
  // One install point for the whole process: entry/ installs the real control app here.
  static base::Slot<ControlApp> slot(base::unavailable, ControlApp{});
  return slot;
}
TD_LIST_SLOT(control, control_app);

std::expected<std::unique_ptr<ControlServer>, std::string> start_control_server(const SharedApp& app,
                                                                               ControlStartOptions options) {
  schedule_startup_task(options.startup_delay);
  ai::start_thread_tasks(app);
  return ControlServer::start(app, std::move(options.server));
}

std::expected<void, std::string> start_control_server(const SharedApp& app, std::uint16_t control_port) {
  ControlStartOptions options;
  options.server.port = control_port;
  auto server = start_control_server(app, std::move(options));
  if (!server) return std::unexpected(server.error());
  // The server lives for the rest of the process; nothing joins its thread.
  (void)server->release();
  return {};
}

}  // namespace td::control
