/*
 * Gives the supervision parts one set of entry points: each function passes its arguments straight
 * to the part that does the work, so callers need not include those parts' headers.
 */
#include "webview/supervision.h"

#include "shell/window.h"
#include "webview/editor_watches.h"
#include "webview/oom_steering.h"
#include "webview/orphan_sweep.h"
#include "webview/page_recovery.h"
#include "webview/process_failed.h"

namespace td::webview {
void start_orphan_sweep(const shell::AppHandle& app) { start_launch_orphan_sweep(app); }
void start_ext_host_watch(const shell::AppHandle& app) { start_ext_host_watch_task(app); }
void start_oom_steering(const shell::AppHandle& app) { start_oom_steering_loops(app); }
void start_reconnect_watch(const shell::AppHandle& app) { start_reconnect_watch_task(app); }

std::optional<shell::Plugin> process_failed_plugin() { return process_failed_watch_plugin(); }

// Called from the main web view's termination signal; the recovery gets a GTK app shell made for
// this call.
void recover_main_web_process(const std::shared_ptr<shell::Window>& main, const std::string& reason) {
  on_web_process_terminated(main, reason, shell::make_gtk_app_shell());
}

}  // namespace td::webview
