#pragma once

// The parts of web-view supervision the application starts or calls: the sweeps and watches of
// the editor's processes, the process-failure plugin and the recovery of the main web view's web
// process.

#include <memory>
#include <optional>
#include <string>

#include "shell/app_shell.h"
#include "shell/shell.h"
#include "webview/eval/frame_eval.h"
#include "webview/supervision/page_recovery.h"
#include "workspace/runtime/workspace_health.h"

namespace td::webview {

// The sweep of editor extension hosts left behind by an earlier run, the extension-host hang
// watch, the out-of-memory steering of the web processes and the editor's reconnect-dialog
// watch (which reads `health`); each returns at once. The watches look at the editor's pages over
// `frames`.
void start_orphan_sweep(const shell::AppHandle& app);
void start_ext_host_watch(const shell::AppHandle& app, FrameBus frames);
void start_oom_steering(const shell::AppHandle& app);
void start_reconnect_watch(const shell::AppHandle& app, workspace::WorkspaceHealthSource health, FrameBus frames);

// The shell plugin "process-failed", which reloads a web view whose web process failed; none
// while this build has no such watch.
std::optional<shell::Plugin> process_failed_plugin();

// What happens when the main web view's web process ended.
void recover_main_web_process(const std::shared_ptr<shell::Window>& main, const PageEnd& end);

// Sends the end of the main web view's web process to recover_main_web_process: connected once,
// for the window that set_main_webview recorded (window/main_webview.h), on the main thread.
void watch_main_web_process(std::shared_ptr<shell::Window> main);

}  // namespace td::webview
