// Runs td::app::run for the process tests. The test sets the environment the entry would have
// prepared (APPDATA, LOCALAPPDATA, TD_LOG_PATH, ...) and shortens the waits:
//   TD_TEST_HEARTBEAT_MS, TD_TEST_LAUNCH_URL_DELAY_MS   the heartbeat and cold-link delays
//   TD_TEST_WATCHDOG_AFTER_MS                           asks for a watchdog restart after set-up
//   TD_TEST_PANIC=thread|signal                         an uncaught exception in a named thread, or
//                                                       a fatal signal on the main thread, after set-up
// App events the pages would receive are logged as "[test] event <name> <payload>".

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "app/lifecycle/exit_handling.h"
#include "app/lifecycle/panic_hook.h"
#include "app/lifecycle/run.h"
#include "base/log.h"
#include "shell/shell.h"

namespace {

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::chrono::milliseconds(std::atol(value)) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // As the entry does before the application run.
  if (const char* log = std::getenv("TD_LOG_PATH")) td::base::install_fatal_error_handler(log);
  td::app::RunOptions options;
  options.timing.heartbeat = env_ms("TD_TEST_HEARTBEAT_MS", options.timing.heartbeat);
  options.timing.launch_url_delay = env_ms("TD_TEST_LAUNCH_URL_DELAY_MS", options.timing.launch_url_delay);
  options.after_setup = [](const td::shell::AppHandle& app) {
    td::shell::Shell::instance().listen("tessaren-deep-link", [](const td::shell::AppEvent& event) {
      td::base::log("[test] event tessaren-deep-link {}", event.payload.dump());
    });
    if (const char* panic = std::getenv("TD_TEST_PANIC")) {
      if (std::string_view(panic) == "signal") std::raise(SIGSEGV);
      std::thread([] {
        td::app::set_thread_name("panicky");
        throw std::runtime_error("boom");
      }).detach();
    }
    if (std::getenv("TD_TEST_WATCHDOG_AFTER_MS")) {
      const auto delay = env_ms("TD_TEST_WATCHDOG_AFTER_MS", {});
      std::thread([app, delay] {
        std::this_thread::sleep_for(delay);
        td::app::watchdog_restart(app, "test watchdog");
      }).detach();
    }
  };
  return td::app::run(argc, argv, options);
}
