/*
 * Provides the process-wide slot of sign-in hooks with its built-in defaults. Two defaults do real
 * work: raising the main window, and removing the workspace's API key copies on a blocking task.
 * The other hooks set here do nothing, or give an empty installation id. The four page-command
 * hooks at the end of the struct stay unset, which marks their commands as not available.
 */
#include "cloud/cloud_hooks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "base/process_stores.h"
#include "base/tasks.h"
#include "base/text.h"
#include "workspace/exec/machine_queries.h"
#include "workspace/runtime/runtime_exec.h"

namespace td::cloud {

namespace {

// Blocks the calling thread on three futures in turn, so it must not run on a thread those window
// operations need to finish.
bool raise_front_window(const shell::AppHandle& app) {
  if (!app) return false;
  // The window list is read on the main thread, as every window operation is.
  const auto labels = boost::asio::co_spawn(base::task_executor(), app->window_labels_async(), boost::asio::use_future).get();
  const auto target = base::main_window_label(labels);
  if (!target) return false;
  auto shown = boost::asio::co_spawn(base::task_executor(), app->show_window_async(*target), boost::asio::use_future).get();
  auto focused = boost::asio::co_spawn(base::task_executor(), app->focus_window_async(*target), boost::asio::use_future).get();
  // Focus is attempted even when showing failed, but true needs both to have succeeded.
  return shown.has_value() && focused.has_value();
}

}  // namespace

// Does nothing unless the machine is definitely listed as running. The marker is echoed only if rm
// succeeds, and rm -f also succeeds when a file is absent, so having no copies counts as removed.
void clear_workspace_api_keys() {
  if (workspace::distro_listed_running() != true) return;
  auto run = workspace::dexec_root("rm -f /run/velk/api-key /home/velk/.velk/api-key && echo CLEARED");
  if (!run) {
    base::log("[auth] logout key clear failed: {}", run.error());
  } else if (run->find("CLEARED") != std::string::npos) {
    base::log("[auth] logout: workspace api-key copies removed");
  } else {
    base::log("[auth] logout key clear unexpected: {}", base::trim_white_space(*run));
  }
}

base::Slot<CloudHooks>& cloud_hooks() {
  static base::Slot<CloudHooks> slot(std::make_shared<const CloudHooks>(CloudHooks{
      .signin_screen = [](const std::string&, const std::optional<std::string>&) {},
      .identity_changed = [](const std::string&) {},
      .install_id = [] { return std::string(); },
      .refresh_api_key_on_login = [](const std::string&) {},
      .clear_api_key_on_logout = [] { base::spawn_blocking("auth-logout-keys", [] { clear_workspace_api_keys(); }); },
      .show_drama = [](const shell::AppHandle&, const std::string&, const std::string&) {},
      .clear_drama = [](const shell::AppHandle&) {},
      .raise_front_window = raise_front_window,
      .close_last_consent_window = [](const shell::AppHandle&) {},
  }));
  return slot;
}
TD_LIST_SLOT(cloud, cloud_hooks);

}  // namespace td::cloud
