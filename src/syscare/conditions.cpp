/*
 * Keeps the conditions of the last check and the running install in memory, and what the person
 * has put off in a JSON state file. A new list comes in through replace_conditions; pending then
 * leaves out the entries that is_dismissed finds in the file, and snapshot joins the full list,
 * the filtered one and the running record into one answer. Mutexes guard the two memory slots and
 * a file lock guards the file. Edits go through change_state, which keeps read, change and write
 * under one hold of that lock.
 */
#include "syscare/conditions.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/dirs.h"
#include "base/json_file.h"

namespace td::syscare {
namespace {

using nlohmann::json;

// Each slot has a lock of its own, held only to copy or replace its value.
struct Memory {
  std::mutex conditions_mutex;
  std::vector<json> conditions;
  std::mutex running_mutex;
  std::optional<json> running;
};

Memory& memory() {
  // This computer's conditions are one set for the whole process.
  static Memory value;
  return value;
}

std::filesystem::path state_path() { return base::dirs_path_pub("system-care.json"); }

// Both callers hold the file lock, which matters even for a plain read because loading can set a
// damaged file aside.
json load_locked(const std::filesystem::path& path) {
  // A damaged file is kept aside as ".bad" and logged (the rule for every state file), then read as empty.
  auto state = base::load_json_store(path, "system-care");
  return state && state->is_object() ? *state : json::object();
}

// The non-const operator[] adds a null member when the name is missing, so a missing member and
// one of the wrong type both end up as an empty object. The returned reference points into state.
json& object_member(json& state, const char* name) {
  if (!state[name].is_object()) state[name] = json::object();
  return state[name];
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

json cond(std::string_view id, std::string_view key, std::string_view title, std::string_view message, json actions) {
  return json{{"id", id}, {"key", key}, {"title", title}, {"message", message}, {"actions", std::move(actions)}};
}

std::uint64_t now_secs(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::vector<json> current_conditions() {
  std::lock_guard lock(memory().conditions_mutex);
  return memory().conditions;
}

void replace_conditions(std::vector<json> conditions) {
  std::lock_guard lock(memory().conditions_mutex);
  memory().conditions = std::move(conditions);
}

std::optional<json> running() {
  std::lock_guard lock(memory().running_mutex);
  return memory().running;
}

void set_running(std::optional<json> record) {
  std::lock_guard lock(memory().running_mutex);
  memory().running = std::move(record);
}

bool start_running(const json& record) {
  std::lock_guard lock(memory().running_mutex);
  if (memory().running) return false;
  memory().running = record;
  return true;
}

json read_state() {
  const auto path = state_path();
  base::FileLock lock = base::lock_file(path);
  return load_locked(path);
}

// Takes no lock itself; change_state calls it with the lock held. The replace handler puts a
// replacement character where a string holds invalid UTF-8, on which dump would otherwise throw.
void write_state(const json& state) {
  (void)base::write_file_atomic(state_path(), state.dump(-1, ' ', false, json::error_handler_t::replace));
}

void change_state(const std::function<void(json&)>& change) {
  const auto path = state_path();
  base::FileLock lock = base::lock_file(path);
  json state = load_locked(path);
  // Runs with the file lock held. If it throws, write_state is not reached and nothing is written.
  change(state);
  write_state(state);
}

// A dismissal counts only for the key it was stored with, so a condition that comes back under
// another key shows again. Ids other than "updates" have no time limit here.
bool is_dismissed(const json& state, std::string_view id, std::string_view key, std::uint64_t now) {
  const json* dismissed = state.contains("dismissed") && state["dismissed"].is_object() ? &state["dismissed"] : nullptr;
  const std::string name(id);
  if (!dismissed || !dismissed->contains(name) || !(*dismissed)[name].is_string() ||
      (*dismissed)[name].get<std::string>() != key) {
    return false;
  }
  if (id != "updates") return true;
  const json* at = state.contains("dismissed_at") && state["dismissed_at"].is_object() ? &state["dismissed_at"] : nullptr;
  // With no usable time on record, the dismissal of the updates stands without a limit.
  if (!at || !at->contains("updates")) return true;
  const json& when = (*at)["updates"];
  if (!when.is_number_unsigned() && !(when.is_number_integer() && when.get<std::int64_t>() > 0)) return true;
  const std::uint64_t then = when.get<std::uint64_t>();
  if (then == 0) return true;
  // The limit is three days in seconds: put off at 1000, the updates stay hidden at 260199 and
  // show again at 260200. A clock set back counts as no time passed, where a plain unsigned
  // subtraction would wrap to a huge age.
  return (now > then ? now - then : 0) < 259200;
}

std::vector<json> pending(const base::Clock& clock) {
  const json state = read_state();
  const std::uint64_t now = now_secs(clock);
  std::vector<json> kept;
  for (json& condition : current_conditions()) {
    if (!is_dismissed(state, text_of(condition.value("id", json())), text_of(condition.value("key", json())), now)) {
      kept.push_back(std::move(condition));
    }
  }
  return kept;
}

void later(const std::string& id, const base::Clock& clock) {
  // Stays null when no current condition has this id. is_dismissed accepts only a string, so such
  // an entry hides nothing.
  json key = nullptr;
  for (const json& condition : current_conditions()) {
    if (condition.value("id", json()) == json(id)) {
      key = condition.value("key", json());
      break;
    }
  }
  const std::uint64_t now = now_secs(clock);
  change_state([&](json& state) {
    object_member(state, "dismissed")[id] = key;
    object_member(state, "dismissed_at")[id] = now;
  });
}

void forget_cleared(json& state, const std::vector<json>& conditions, std::uint64_t now) {
  json& gone = object_member(state, "gone");
  std::vector<std::string> ids;
  if (state.contains("shown") && state["shown"].is_object()) {
    // The ids are copied first because the loop below erases from "shown" itself.
    for (const auto& [id, value] : state["shown"].items()) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    const bool present = std::any_of(conditions.begin(), conditions.end(),
                                     [&](const json& c) { return c.value("id", json()) == json(id); });
    if (present) {
      // A condition that is back loses its mark, so its next absence is timed from the start.
      gone.erase(id);
      continue;
    }
    const json when = gone.contains(id) ? gone[id] : json();
    if (when.is_number_unsigned() && when.get<std::uint64_t>() > 0) {
      const std::uint64_t then = when.get<std::uint64_t>();
      // The first pass without the condition stores the time and later passes measure from it:
      // gone since 1000, it is still remembered at 2799 and forgotten at 2800, thirty minutes on.
      if ((now > then ? now - then : 0) >= 1800) {
        for (const char* member : {"shown", "dismissed", "dismissed_at", "gone"}) {
          if (state.contains(member) && state[member].is_object()) state[member].erase(id);
        }
      }
    } else {
      gone[id] = now;
    }
  }
}

json snapshot(const base::Clock& clock) {
  const std::optional<json> now_running = running();
  return json{{"ok", true},
              {"conditions", current_conditions()},
              {"pending", pending(clock)},
              {"running", now_running ? *now_running : json(nullptr)}};
}

}  // namespace td::syscare
