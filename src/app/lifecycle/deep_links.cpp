#include "app/lifecycle/deep_links.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/tasks.h"
#include "setup/setup.h"
#include "shell/app_config.h"
#include "shell/restart.h"
#include "core/telemetry/telemetry.h"

namespace td::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> replay_launch_url(shell::AppHandle app, std::string url, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  app->emit("tessaren-deep-link", {{"url", url}, {"cold", true}});
}

}  // namespace

void setup_deep_links(const shell::AppHandle& app, shell::DeepLinks& links, const Timing& timing) {
  const auto& config = shell::app_config();
  if (auto registered = links.register_for_user(shell::current_executable(), config.identifier, config.product_name)) {
    base::log("[deep-link] tessaren:// scheme registered for this user");
  } else {
    base::log("[deep-link] scheme registration failed: {} (the installer's registration still applies)",
              registered.error());
  }

  links.on_new_url([app](const nlohmann::json& urls) {
    if (!urls.is_array()) return;
    for (const auto& url : urls) {
      if (!url.is_string()) continue;
      base::log("[deep-link] received {}", url.get<std::string>());
      app->emit("tessaren-deep-link", {{"url", url}});
    }
  });

  for (const auto& url : links.launch_urls()) {
    base::log("[deep-link] launched with {}", url);
    base::spawn_task("deep-link-replay", replay_launch_url(app, url, timing.launch_url_delay));
  }
}

void on_second_start(const shell::AppHandle& app, shell::DeepLinks& links, const shell::SecondStart& start,
                     telemetry::Sender& telemetry) {
  links.handle_cli(start.args);
  const std::optional<std::string> target = setup::foreground_target(app);
  telemetry::window_reopened(telemetry);
  if (!target) {
    base::log("[single-instance] second TD launch detected but no window to focus yet");
    return;
  }
  (void)app->focus_window(*target);
  base::log("[single-instance] second TD launch detected — focused {}", *target);
}

}  // namespace td::app
