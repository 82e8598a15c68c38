/*
 * Queues functions as GLib sources on the default main context, at idle priority or after a delay.
 * Each source owns a heap Job that GLib frees through free_job once the source is destroyed,
 * whether or not it ran. A delayed job also shares a State with its MainTimer, whose done flag
 * decides between running and cancelling.
 */
#include "shell/main_loop.h"

#include <glib.h>

#include <atomic>
#include <exception>

#include "base/log.h"

namespace td::shell {

struct MainTimer::State {
  GSource* source = nullptr;
  std::atomic<bool> done{false};
  // Lets go of the source only when both the handle and the job are gone, so cancel() never meets
  // a freed source.
  ~State() {
    if (source) g_source_unref(source);
  }
};

namespace {

struct Job {
  std::function<void()> fn;
  std::shared_ptr<MainTimer::State> state;  // none for an idle call
};

gboolean run_job(gpointer data) {
  auto& job = *static_cast<Job*>(data);
  // Whoever flips done first wins. It is set before fn runs, so inside fn pending() is already
  // false and cancel() does nothing.
  if (job.state && job.state->done.exchange(true)) return G_SOURCE_REMOVE;
  // GLib's dispatcher is C code, so no exception may unwind through it.
  try {
    job.fn();
  } catch (const std::exception& e) {
    base::log("[shell] main-loop job failed: {}", e.what());
  } catch (...) {
    base::log("[shell] main-loop job failed with a non-standard exception");
  }
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

}  // namespace

void when_idle(std::function<void()> fn) {
  if (!fn) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(source, run_job, new Job{std::move(fn), nullptr}, free_job);
  g_source_attach(source, nullptr);
  // The context took its own reference on attach and keeps the source alive until it has run.
  g_source_unref(source);
}

MainTimer after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto state = std::make_shared<MainTimer::State>();
  if (!fn) {
    // With nothing to run, the handle starts out finished: pending() is false and cancel() returns
    // early.
    state->done = true;
    return MainTimer(std::move(state));
  }
  const auto ms = delay.count() > 0 ? static_cast<guint>(delay.count()) : 0u;
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(source, run_job, new Job{std::move(fn), state}, free_job);
  // Stored before the attach, because the loop may run the job on another thread as soon as the
  // source is attached.
  state->source = source;  // the reference g_timeout_source_new gave, let go with the state
  g_source_attach(source, nullptr);
  return MainTimer(std::move(state));
}

void MainTimer::cancel() {
  if (!state_ || state_->done.exchange(true)) return;
  // g_source_destroy may be called from any thread; the loop frees the job.
  if (state_->source) g_source_destroy(state_->source);
}

bool MainTimer::pending() const { return state_ && !state_->done.load(); }

}  // namespace td::shell
