#include "webview/supervision/supervision.h"

#include <webkit2/webkit2.h>

#include "base/clock.h"
#include "shell/main_thread.h"
#include "shell/window.h"
#include "webview/supervision/editor_watches.h"
#include "webview/supervision/oom_steering.h"
#include "webview/supervision/orphan_sweep.h"
#include "webview/supervision/page_recovery.h"
#include "webview/supervision/process_failed.h"
#include "webview/window/main_webview.h"

namespace td::webview {
namespace {

PageEnd page_end(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return {PageEnd::Cause::crashed, "Crashed"};
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return {PageEnd::Cause::exceeded_memory_limit, "ExceededMemoryLimit"};
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return {PageEnd::Cause::terminated_by_api, "TerminatedByApi"};
  }
  return {PageEnd::Cause::other, std::to_string(static_cast<int>(reason))};
}

void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  shell::expect_main_thread();
  recover_main_web_process(main_webview(), page_end(reason));
}

// The sweep and the recovery of the program, on the machine's clock. Made once and never freed:
// their tasks may still run while the process's statics are destroyed at exit.
OrphanSweep& orphan_sweep() {
  // The program has one orphan sweep; never freed.
  static auto* sweep = new OrphanSweep({.clock = base::system_clock()});
  return *sweep;
}

// The one measure of memory the watches and the steering share, read from /proc.
MemoryPressure& memory_pressure() {
  // The program has one measure of memory pressure; never freed.
  static auto* memory = new MemoryPressure();
  return *memory;
}

PageRecovery& page_recovery() {
  // The program has one page recovery; never freed.
  static auto* recovery =
      new PageRecovery({.sweep = orphan_sweep(), .clock = base::system_clock(), .memory = memory_pressure()});
  return *recovery;
}

ProcessFailedWatch& process_failed_watch() {
  // The program has one watch of failed web processes; never freed.
  static auto* watch = new ProcessFailedWatch({.clock = base::system_clock(), .memory = memory_pressure()});
  return *watch;
}

}  // namespace

void start_orphan_sweep(const shell::AppHandle& app) { orphan_sweep().start_launch(app); }
void start_ext_host_watch(const shell::AppHandle& app, FrameBus frames) {
  start_ext_host_watch_task(app, base::system_clock(), memory_pressure(), std::move(frames));
}
void start_oom_steering(const shell::AppHandle& app) {
  start_oom_steering_loops(app, base::system_clock(), memory_pressure());
}
void start_reconnect_watch(const shell::AppHandle& app, workspace::WorkspaceHealthSource health, FrameBus frames) {
  start_reconnect_watch_task(app, base::system_clock(), std::move(health), std::move(frames));
}

std::optional<shell::Plugin> process_failed_plugin() { return process_failed_watch().plugin(); }

void recover_main_web_process(const std::shared_ptr<shell::Window>& main, const PageEnd& end) {
  page_recovery().on_web_process_terminated(main, end, shell::make_app_shell());
}

void watch_main_web_process(std::shared_ptr<shell::Window> main) {
  if (!main) return;
  shell::post_to_main([main] {
    shell::expect_main_thread();
    if (WebKitWebView* view = main->web_view()) {
      g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
    }
  });
}

}  // namespace td::webview
