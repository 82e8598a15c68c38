/*
 * Remembers which thread runs the main loop and brings work to it. post_to_main runs a function
 * directly when already on that thread and otherwise hands a heap copy to a GLib source, which
 * frees it after the run. mark_main_thread has to come first: until then no thread counts as the
 * main one and every post is queued.
 */
#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/log.h"

namespace td::shell {

namespace {

std::atomic<std::thread::id>& main_thread_id() {
  // The process has one main thread.
  static std::atomic<std::thread::id> id{};
  return id;
}

void run_job(std::function<void()>& fn) {
  // Both routes, direct and queued, pass through here, so a throwing job is logged and neither the
  // poster nor GLib's C dispatcher sees the exception.
  try {
    fn();
  } catch (const std::exception& e) {
    base::log("[shell] main-thread job failed: {}", e.what());
  } catch (...) {
    base::log("[shell] main-thread job failed with a non-standard exception");
  }
}

gboolean run_posted(gpointer data) {
  run_job(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { main_thread_id().store(std::this_thread::get_id()); }

bool is_main_thread() { return main_thread_id().load() == std::this_thread::get_id(); }

#ifndef NDEBUG
void expect_main_thread(std::source_location where) {
  const std::thread::id main = main_thread_id().load();
  // A default-constructed id belongs to no running thread and means that nothing has been marked
  // yet.
  if (main == std::thread::id{} || main == std::this_thread::get_id()) return;
  base::log("[shell] {} ran off the main thread ({}:{})", where.function_name(), where.file_name(), where.line());
  std::abort();
}
#endif

void post_to_main(std::function<void()> fn) {
  if (!fn) return;
  if (is_main_thread()) {
    run_job(fn);
    return;
  }
  // Always queued (never run on the calling thread, even before the loop owns the context).
  GSource* source = g_idle_source_new();
  // An idle source starts at the lower idle priority; raising it keeps posted work from waiting
  // behind redraws and other idle jobs.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace td::shell
