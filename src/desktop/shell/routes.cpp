/*
 * Answers control requests about host preparation, the start at login and the GPU preference.
 * `install_shell_routes` connects route keys to coroutine handlers. Host preparation and the
 * writing of the GPU preference run as blocking work that the handlers await, and a failure there
 * becomes a normal JSON answer with `ok` false. Most answers also carry a `_hints` member with a
 * note for the caller.
 */
#include "desktop/shell/routes.h"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "control/answers.h"
#include "control/request_readers.h"
#include "control/dispatcher.h"
#include "core/desktop/desktop.h"

namespace td::desktop::parts {
namespace {

using nlohmann::json;
using Awaitable = boost::asio::awaitable<control::DispatchResult>;

constexpr std::string_view kHostNote =
    "items[].state: ok, missing, relogin (installed, active after logging out and in), warn, n/a. POST "
    "/linux/host-setup installs what is missing (the desktop asks for the password once) and returns still_missing; "
    "restart_for_video means H.264 plays after Tessaren restarts.";
constexpr std::string_view kLaunchOnBootNote =
    "Off by default; on when this computer joins a Velk mesh (a toast says so); a choice in Settings > Startup always "
    "wins (user_choice). Change it in Settings > Startup.";
constexpr std::string_view kGpuNote = "Not applied on Linux: the system picks the GPU, so the preference changes nothing here.";

// Two host calls never overlap: a check while the preparation runs waits for it.
std::mutex& host_call_mutex() {
  // This computer is prepared by one host call at a time, for the whole process.
  static std::mutex mutex;
  return mutex;
}

// The host preparation's answer, or nothing when this build has none.
std::optional<json> host_call(bool apply, const shell::AppHandle& app) {
  // Held for the whole call, including an installation that waits for a password, so a check
  // requested meanwhile answers with the state after it.
  std::lock_guard lock(host_call_mutex());
  auto answer = apply ? desktop::host_setup_apply(app) : desktop::host_setup_check();
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Serves both host routes and picks between changing and checking by the path; a path other than
// "/linux/host-setup" just checks.
Awaitable host_setup_route(control::RouteCall& call) {
  const bool apply = call.path == "/linux/host-setup";
  // Takes a copy of the app handle and the flag, so the work on the other thread does not reach
  // into `call`.
  auto run = [apply, app = call.app] { return host_call(apply, app); };
  json answer;
  try {
    // Awaited as blocking work because `host_call` can sit on the lock for as long as another
    // preparation takes.
    std::optional<json> ran = co_await base::post_blocking("host-setup", std::move(run));
    answer = ran ? std::move(*ran) : json{{"ok", false}, {"error", "only Tessaren on Linux has a host setup"}};
  } catch (...) {
    // An exception is reported as a bare `ok` false, without its text.
    answer = {{"ok", false}};
  }
  // Setting a named member on an array or a string would throw, so hints are added to objects
  // alone.
  if (answer.is_object()) answer["_hints"] = {{"note", kHostNote}, {"related", "/doctor"}};
  co_return control::ok_json(answer);
}

// Passes on the policy file as it was saved. `effective` and `note` are already in it, since
// `save_launch_policy` derives them, so nothing is worked out here. A missing or unreadable file
// gives the defaults: off, with an empty note.
Awaitable get_launch_on_boot(control::RouteCall&) {
  json answer = {{"effective", false}, {"note", ""}};
  if (auto text = base::read_text_file(base::dirs_path_pub("launch-on-boot-policy.json"))) {
    if (auto parsed = control::readers::json_of_text(*text)) answer = std::move(*parsed);
  }
  if (answer.is_object()) answer["_hints"] = {{"note", kLaunchOnBootNote}};
  co_return control::ok_json(answer);
}

// A role without an adapter is null rather than left out: with one name, index 0 gives that name
// and index 1 gives null.
json role(const std::vector<std::string>& names, std::size_t index) {
  return index < names.size() ? json(names[index]) : json(nullptr);
}

Awaitable get_gpu(control::RouteCall&) {
  const auto adapters = base::gpu::adapters();
  // The position carries the meaning: the first name is reported as the high GPU, the second as
  // the low one.
  const auto roles = base::gpu::role_names();
  co_return control::ok_json({{"ok", true},
                              {"preference", base::gpu::preference()},
                              {"adapters", adapters},
                              {"high_gpu", role(roles, 0)},
                              {"low_gpu", role(roles, 1)},
                              {"_hints", {{"note", kGpuNote}, {"related", "/buildinfo"}}}});
}

Awaitable post_gpu(control::RouteCall& call) {
  const auto body = co_await call.json_body();
  // Stays empty when the body is missing, is not an object or has no string `preference`. The
  // empty text is still handed to `set_preference`, whose verdict becomes the answer.
  std::string preference;
  if (body && body->is_object()) {
    if (auto it = body->find("preference"); it != body->end() && it->is_string()) preference = it->get<std::string>();
  }
  auto write = [preference] { return base::gpu::set_preference(preference); };
  std::expected<void, std::string> written;
  try {
    written = co_await base::post_blocking("gpu-preference", std::move(write));
  } catch (const std::exception& error) {
    // Turns an exception into the same form as a refused value, so that one check below covers
    // both.
    written = std::unexpected(std::string(error.what()));
  }
  if (!written) co_return control::ok_json({{"ok", false}, {"error", written.error()}});
  // Reads the preference back from its store instead of repeating the request, so the caller sees
  // what is now in force.
  co_return control::ok_json({{"ok", true}, {"preference", base::gpu::preference()}, {"restart_needed", true}});
}

}  // namespace

// A new handler needs its entry in this table before requests for its key can reach it.
void install_shell_routes() {
  control::install_route_handlers({
      {control::keys::kGetLinuxHostCheck, &host_setup_route},
      {control::keys::kPostLinuxHostSetup, &host_setup_route},
      {control::keys::kGetStartupLaunchOnBoot, &get_launch_on_boot},
      {control::keys::kGetGpu, &get_gpu},
      {control::keys::kPostGpu, &post_gpu},
  });
}

}  // namespace td::desktop::parts
