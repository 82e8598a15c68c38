/*
 * Runs the chat panel's voice input as one session at a time and reports it through app events.
 * Starting registers a session under a global mutex and spawns a task that awaits the
 * transcription; stopping sets the session's flag and waits for that task to finish. A session
 * counts as finished only after its last event was emitted, which is what lets a stop return after
 * the words. A finished session stays registered until the next start replaces it.
 */
#include "desktop/tools/voice.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "desktop/tools/annotate.h"
#include "desktop/tools/dictate.h"

namespace td::desktop::parts {
namespace {
using nlohmann::json;

// One listening, from its start until its words (or its failure) were sent.
struct Session {
  // Held separately from the session so that the hearing can share the flag without owning the
  // session.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    ended.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wake-ups and a session that finished before the wait began.
    return ended.wait_for(lock, limit, [this] { return done; });
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return done;
  }
};

// Guards the pointer in `current()`. A start takes a session's own mutex while holding this one,
// so code holding a session's mutex must not take this one.
std::mutex session_mutex;
std::shared_ptr<Session>& current() {
  // The program has one microphone session at a time.
  static std::shared_ptr<Session> value;
  return value;
}

void emit_state(const shell::AppHandle& app, std::string_view state, std::string_view error = {}) {
  json payload = {{"state", state}};
  if (!error.empty()) payload["error"] = error;
  if (app) app->emit("voice://state", payload);
}

// Ends the session whatever happens to the task that runs it.
struct Finish {
  std::shared_ptr<Session> session;
  ~Finish() { session->finish(); }
};

boost::asio::awaitable<void> listen(boost::asio::awaitable<Heard> hearing, shell::AppHandle app,
                                    std::shared_ptr<Session> session) {
  // Its destructor runs after the events below and also when the hearing throws; without it a stop
  // would wait out its whole limit and later starts would be refused.
  Finish finish{session};
  const Heard heard = co_await std::move(hearing);
  if (!heard.speech) {
    emit_state(app, "stopped");
  } else if (!heard.text) {
    base::log("[voice] failed: {}", heard.text.error());
    emit_state(app, "error", heard.text.error());
  } else {
    // Recognised speech that yields no words sends only "stopped", with no result event.
    if (!heard.text->empty() && app) app->emit("voice://result", {{"text", *heard.text}});
    emit_state(app, "stopped");
  }
}

}  // namespace

std::expected<json, std::string> voice_start_listening(const Dictation& dictation, const shell::AppHandle& app) {
  std::unique_lock lock(session_mutex);
  if (const auto& running = current(); running && !running->finished()) {
    // The flag is set but the task has not ended, so the earlier recording is still being worked
    // on. A session that is simply listening gives null instead.
    if (running->stop->load()) return std::unexpected(std::string("still turning the last recording into text"));
    return json(nullptr);
  }
  // Obtained before a session is registered, so a failure here leaves nothing behind that would
  // block the next start.
  auto recorder = dictation.recorder();
  if (!recorder) return std::unexpected(fmt::format("listening {}", recorder.error()));
  auto session = std::make_shared<Session>();
  current() = session;
  // Holding the lock from the check to the registration stops two starts from both going ahead.
  // "listening" is emitted before the task is spawned, so it precedes the task's own states.
  lock.unlock();
  emit_state(app, "listening");
  // The hearing is made here, while the dictation is at hand; it carries its own share of the setup.
  auto hearing = dictation.hear(app, "voice", *recorder, session->stop, {});
  base::spawn_task("voice", listen(std::move(hearing), app, session));
  return json(nullptr);
}

std::expected<json, std::string> voice_stop_listening(std::chrono::milliseconds limit) {
  std::shared_ptr<Session> session;
  {
    // Only the pointer is copied under the lock; waiting with it held would block every start for
    // up to the limit.
    std::lock_guard lock(session_mutex);
    session = current();
  }
  if (!session) return json(nullptr);
  session->stop->store(true);
  // Running out of time is logged but not returned as an error. The task carries on and can still
  // send its words later.
  if (!session->wait_for(limit)) base::log("[voice] still transcribing after {} ms", limit.count());
  return json(nullptr);
}

std::expected<json, std::string> answer_tools_command(const Dictation& dictation, std::string_view name,
                                                      const json& args, const shell::AppHandle& app) {
  if (name == "voice_start_listening") return voice_start_listening(dictation, app);
  if (name == "voice_stop_listening") return voice_stop_listening();
  return answer_annotate_command(name, args, app, dictation.clock());
}

}  // namespace td::desktop::parts
