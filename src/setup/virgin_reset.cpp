/*
 * Reports what a reset would find, keeps the reset's progress record and holds the screenshot
 * switch. All of that state lives in files under the application's folder, found through
 * base::dirs_path_pub, so the functions here keep nothing in memory but the replaceable machine
 * query. The route handlers are thin: they call the same public functions as native code and wrap
 * the result as JSON. install_setup_panel_routes has to run before the control API can reach them.
 */
#include "setup/virgin_reset.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/container_binding.h"
#include "control/dispatcher.h"
#include "workspace/exec/machine_queries.h"
#include "workspace/image/image_source.h"

namespace td::setup {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// symlink_status looks at the name itself, so a link whose target is gone still counts as present.
// A failed lookup gives an unknown status, which fs::exists treats as absent, so no error leaves
// this function.
bool present(std::string_view name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(base::dirs_path_pub(name), ec));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// virgin_probe waits for the machine's answer, so it runs on the blocking pool while this
// coroutine is suspended. Passing false leaves the tarball key out. The entries are copied one by
// one because the probe is an ordered_json and the answer a plain json, which sorts its keys.
boost::asio::awaitable<control::DispatchResult> get_virgin_probe(control::RouteCall&) {
  auto probe = co_await base::post_blocking("virgin-probe", [] { return virgin_probe(false); });
  json answer = {{"ok", true}};
  for (const auto& [key, value] : probe.items()) answer[key] = value;
  co_return control::ok_json(answer);
}

boost::asio::awaitable<control::DispatchResult> get_virgin_reset_progress(control::RouteCall&) {
  co_return control::ok_json(read_virgin_progress());
}

boost::asio::awaitable<control::DispatchResult> get_screenshot_mode(control::RouteCall&) {
  co_return control::ok_json({{"ok", true}, {"screenshot_mode", screenshot_mode_on()}});
}

boost::asio::awaitable<control::DispatchResult> post_screenshot_mode(control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  // Only a JSON true switches the mode on. {}, [] and {"enabled": "true"} all leave this false and
  // so switch it off; a body that could not be read has already returned above and changes
  // nothing.
  bool enabled = false;
  if (body->is_object()) {
    if (auto it = body->find("enabled"); it != body->end() && it->is_boolean()) enabled = it->get<bool>();
  }
  switch_screenshot_mode(enabled);
  base::log("[control] screenshot-mode set to {}", enabled ? "true" : "false");
  co_return control::ok_json(
      {{"ok", true},
       {"screenshot_mode", enabled},
       {"_hints",
        {{"note", "When ON, setup steps + rebuild write per-step PNGs to setup-shots/ (pull them into snapreel). "
                  "Default OFF. Survives the virgin-reset restart. Enabling clears prior setup-shots."},
         {"related", {"/setup/run-all", "/setup/virgin-reset", "/setup/run-step"}}}}});
}

}  // namespace

// The time stamp is in whole seconds since the Unix epoch. read_virgin_progress opens the same
// file name, so the two must change together.
void virgin_progress(std::string_view step, std::string_view detail) {
  const json record = {{"current_step", step}, {"detail", detail}, {"ts", unix_now()}};
  [[maybe_unused]] const auto written =
      base::write_file_atomic(base::dirs_path_pub("virgin-reset-progress.json"), record.dump(), 0644);
}

json read_virgin_progress() {
  if (const auto text = base::read_text_file(base::dirs_path_pub("virgin-reset-progress.json"))) {
    // With exceptions off, bad text gives a discarded value and falls through to the idle record,
    // just like a missing file. Any valid JSON is returned as it stands, even a number or an
    // array, so a caller can't presume an object; the idle record also has no ts.
    json parsed = json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) return parsed;
  }
  return {{"current_step", "idle"}, {"detail", ""}};
}

void set_screenshot_mode(bool enabled) {
  const fs::path flag = base::dirs_path_pub("screenshot-mode.flag");
  if (enabled) {
    [[maybe_unused]] const auto written = base::write_file_atomic(flag, "1", 0644);
  } else {
    std::error_code ec;
    // Removing a flag that isn't there is no error for fs::remove, so switching off twice is
    // harmless.
    fs::remove(flag, ec);
  }
}

bool screenshot_mode_on() { return present("screenshot-mode.flag"); }

void switch_screenshot_mode(bool enabled) {
  set_screenshot_mode(enabled);
  // Switching off ends here, so shots already taken stay on disk until the mode is next switched
  // on.
  if (!enabled) return;
  const fs::path shots = base::dirs_path_pub("setup-shots");
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(shots, ec))) {
    // The loop stops at the first listing error, because increment reports it through ec. The
    // entries left over are then kept, and the folder is still ensured below.
    for (auto it = fs::directory_iterator(shots, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // Each entry has its own error code: the loop condition tests ec, so a file that can't be
      // deleted must not write to it, or the remaining files would be skipped.
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() == fs::file_type::regular) fs::remove(it->path(), entry_ec);
    }
  }
  fs::create_directories(shots, ec);
}

base::Slot<MachineQuery>& machine_query() {
  // The slot is built once, on first use, and starts with the real query; code that puts another
  // query in it changes what virgin_probe reports from then on.
  static base::Slot<MachineQuery> slot(
      std::make_shared<const MachineQuery>(MachineQuery{.registered = &workspace::distro_registered_pub}));
  return slot;
}

// The token and install entries tell only that a file exists; none of these files is opened. For
// install_state either file is enough: with "setup-state.txt" alone it is true. The keys keep the
// order in which they are added here.
nlohmann::ordered_json virgin_probe(bool with_tarball) {
  nlohmann::ordered_json probe;
  probe["install_state"] = present("setup-steps.json") || present("setup-state.txt");
  probe["velk_token"] = present("tessaren-session.txt") || present("replay-session.txt");
  probe["claude_token"] = present("replay-claude-credentials.json");
  const auto registered = machine_query().get()->registered();
  probe["container"] = registered.value_or(false);
  probe["container_name"] = control::get_container_name();
  if (with_tarball) probe["tarball"] = workspace::cached_tarball_exists();
  return probe;
}

void install_setup_panel_routes() {
  using control::Method;
  // The list needs one element type, so the handlers must share one signature. std::tuple deduces
  // each path as const char*, which lets paths of different lengths stand together. A route that
  // can't be installed is logged and the loop goes on to the next.
  for (auto [method, path, handler] : {
           std::tuple{Method::Get, "/setup/virgin-probe", &get_virgin_probe},
           std::tuple{Method::Get, "/virgin-reset-progress", &get_virgin_reset_progress},
           std::tuple{Method::Get, "/setup/screenshot-mode", &get_screenshot_mode},
           std::tuple{Method::Post, "/setup/screenshot-mode", &post_screenshot_mode},
       }) {
    if (auto installed = control::install_route_handler(method, path, handler); !installed) {
      base::log("[control] could not install {}: {}", path, installed.error());
    }
  }
}

}  // namespace td::setup
