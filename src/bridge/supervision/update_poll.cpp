// The bridge update poll: the app stages its own updates; when it is idle and the person's update
// mode allows it, the poll applies the staged one with the keeper suspended, waits for the new
// version and hands it the workspace relay; when the mode says to ask first, the person is told
// once per version.

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log.h"
#include "base/port_config.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"
#include "net/http_client.h"
#include "workspace/services/workspace_relay.h"

namespace td::bridge {

namespace {

using nlohmann::json;

// A timed loop asks the app for its update status, and each cycle ends in one of three ways:
// nothing to do, a toast through tell_person, or a run of apply_update_to. Calls to the app go
// through base::post_blocking, so the coroutines wait without holding their own thread. Applying
// keeps a fixed order: open the suspension window, send the request, wait for the new version to
// be reported, give the app the relay, close the window. The window is process-wide state shared
// with the other supervision tasks, while told_ belongs to the Supervision object.
std::string text_member(const json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A missing member, or one of another type such as "true" or 1, counts as false.
bool true_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Blocks on the HTTP request, so update_poll_cycle runs it on a worker. The reply is dropped: the
// toast is a courtesy and nothing later depends on it.
void tell_person(const std::string& current, const std::string& available) {
  base::log(
      "[vd-supervisor] VB update staged ({} -> {}), but vb's update setting is \"Ask me first\": not applying, "
      "telling the person",
      current, available);
  nlohmann::ordered_json body;
  body["duration"] = 12000;
  body["message"] = fmt::format(
      "Velk Bridge {} is ready to install. Your Velk Bridge setting says to ask first, so it waits: install it from "
      "Velk Bridge when it suits you.",
      available);
  body["type"] = "info";
  const std::string url = fmt::format("http://127.0.0.1:{}/ui/toast", base::get_runtime_ports().control);
  // Bounded: an unanswered toast must not hold a worker thread for the rest of the run.
  (void)net::post_json(url, body.dump(), std::chrono::seconds(30));
}

}  // namespace

// Both strings are references held across suspension points. That works because update_poll_cycle
// awaits this call and keeps them alive; spawned as a task of its own, it would need copies. Each
// co_return path after the window opens has to call resume_supervision.
boost::asio::awaitable<void> Supervision::apply_update_to(const std::string& current,
                                                          const std::string& available) const {
  const SupervisionTiming& timing = options_;
  base::log("[vd-supervisor] VB update staged + idle ({} -> {}); applying", current, available);
  // Opened before the request is posted, so the window already stands when the app goes down to
  // update itself.
  suspend_supervision_for(timing.update_suspension, boundaries_.clock);
  auto apply_fn = [] { return apply_update(); };
  const Reply accepted = co_await base::post_blocking("vb-update-apply", std::move(apply_fn));
  if (!accepted) {
    base::log("[vd-supervisor] /update/apply failed: {}: resuming supervision", accepted.error());
    resume_supervision();
    co_return;
  }
  base::log("[vd-supervisor] /update/apply accepted: {}", accepted->dump(-1, ' ', false, json::error_handler_t::replace));
  if (!co_await wait_for_vd_version(available, timing.version_confirm_limit)) {
    base::log("[vd-supervisor] VB did not confirm {} within {}s, resuming supervision (will respawn if down)", available,
              std::chrono::duration_cast<std::chrono::seconds>(timing.version_confirm_limit).count());
    resume_supervision();
    co_return;
  }
  auto readopt = [&relay = boundaries_.relay] {
    const auto ports = relay.discover_ports();
    (void)embedded_enter(fmt::format("ws://127.0.0.1:{}", ports.ws), "tessaren", read_td_session_token());
  };
  co_await base::post_blocking("vb-update-readopt", std::move(readopt));
  base::log("[vd-supervisor] VB updated to {} + re-adopted into embedded mode", available);
  resume_supervision();
}

// None means "no usable setting", and update_poll_cycle then goes ahead as it does for "auto".
// USERPROFILE wins over HOME when both are set.
std::optional<std::string> vb_update_mode() {
  const char* home = std::getenv("USERPROFILE");
  if (home == nullptr) home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  const auto doc = base::read_json_file(std::filesystem::path(home) / ".velk" / "config.json");
  if (doc.state != base::JsonFile::State::ok || !doc.value.is_object()) return std::nullopt;
  const auto it = doc.value.find("update_mode");
  if (it == doc.value.end() || !it->is_string()) return std::nullopt;
  return base::to_lower(base::trim(it->get_ref<const std::string&>()));
}

// Pauses before each query and tests the deadline before each pause. With the default 90 s limit,
// 3 s pause and instant answers, it asks at 3, 6, ... 90 s, 30 times, then gives up. An unanswered
// query just means another round, as the app may be restarting.
boost::asio::awaitable<bool> Supervision::wait_for_vd_version(std::string target,
                                                              std::chrono::milliseconds limit) const {
  const base::TimePoint deadline = boundaries_.clock.now() + limit;
  while (boundaries_.clock.now() < deadline) {
    co_await boundaries_.clock.sleep_for(options_.version_query_pause);
    auto ask = [] { return version(); };
    const auto reported = co_await base::post_blocking("vb-update-version", std::move(ask));
    if (reported && (target.empty() || *reported == target)) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> Supervision::update_poll_cycle() const {
  if (supervision_suspended(boundaries_.clock)) co_return;
  auto ask = [] { return update_status(); };
  const auto status = co_await base::post_blocking("vb-update-status", std::move(ask));
  if (!status || !status->is_object()) co_return;
  const auto busy = status->find("busy");
  // An absent or non-boolean "busy" is treated as busy: the update waits unless the app plainly
  // says it is idle.
  if (!true_member(*status, "update_ready") || busy == status->end() || !busy->is_boolean() || busy->get<bool>()) {
    co_return;
  }
  const std::string available = text_member(*status, "available_version", "");
  const std::string current = text_member(*status, "current_version", "?");
  // A forced update skips the person's mode altogether.
  if (!true_member(*status, "forced")) {
    if (const auto mode = vb_update_mode(); mode && *mode != "auto") {
      {
        // The lock has its own scope so that it is released before the co_await below: the
        // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
        // that locked it.
        std::lock_guard lock(told_mutex_);
        if (told_ == available) co_return;
        told_ = available;
      }
      auto tell = [current, available] { tell_person(current, available); };
      co_await base::post_blocking("vb-update-toast", std::move(tell));
      co_return;
    }
  }
  co_await apply_update_to(current, available);
}

// The first wait comes on top of a full period: with the defaults the first cycle runs after 120 +
// 1800 = 1920 s, then 1800 s after each cycle ends.
boost::asio::awaitable<void> Supervision::update_poll_task() const {
  co_await boundaries_.clock.sleep_for(options_.poll_first_wait);
  for (;;) {
    co_await boundaries_.clock.sleep_for(options_.poll_period);
    co_await update_poll_cycle();
  }
}

}  // namespace td::bridge
