/*
 * Keeps the prompt jobs as JSON rows in one guarded map and renders them for status polls. The
 * rows are reached through with_job_table, which runs a callback under the lock and then drops the
 * oldest finished jobs beyond the bound. A patch merges into the row, pins its tab and checks for
 * a due label in that one locked step, and the label is stored after the lock is released. One
 * list of terminal states decides both when a job counts as finished and when a poller is told to
 * stop.
 */
#include "core/ai/job_state/job_table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/ai/job_state/ai_labels.h"
#include "core/ai/job_state/job_labels.h"
#include "core/ai/shared_stores.h"
#include "core/ai/sid_lookup.h"

namespace td::ai {
namespace {

using nlohmann::json;

// Sent to callers as text; the logic below does not read it. A new state therefore has to be
// entered separately here, in kTerminal and in step_of.
constexpr std::string_view kStateHint =
    "States in order: accepted (job registered) -> picking (the AI picker is up, countdown to the default) -> picked "
    "(type + picked_by: user|default|caller) -> opening (a tab is being created) -> tab_found (codex/kimi: the fresh "
    "tab is in the census) / prefilled (claude: the prompt is in the composer) -> submitted (send clicked) -> working "
    "(SessionStart+UserPromptSubmit hooks; sid known) -> needs_you (a permission or question is waiting) | done (the "
    "turn finished). Terminal without hooks: delivered (codex/kimi, or an existing tid; with a sid, only once that "
    "conversation's own transcript shows the prompt). A send by sid can also end misrouted (the prompt showed up in "
    "another conversation, named in delivered_to) or submit_unconfirmed (sent from its own chat box, not yet in its "
    "transcript). Failure terminals: cancelled (Esc in the picker), rejected (bad args), open_failed, "
    "open_unconfirmed, tab_not_found, inject_failed, submit_failed, failed, timeout. `terminal:true` means stop "
    "polling; `result` holds the full response of the call.";

// Terminal means a poller may stop, not that the row is frozen: a hook can still move "needs_you"
// or "submit_unconfirmed" on. The array size must match the entries, because a spare slot would
// hold an empty string and make a row without a state terminal.
constexpr std::array<std::string_view, 17> kTerminal = {
    "done",          "bound",         "needs_you",          "delivered",
    "misrouted",     "submit_unconfirmed", "submitted_unidentified", "still_working",
    "cancelled",     "rejected",      "open_failed",        "open_unconfirmed",
    "tab_not_found", "inject_failed", "submit_failed",      "failed",
    "timeout"};

// A headless job that ended "bound" is terminal and neither among these nor failed: it stays on
// step 3 as the current one (the job table's own rule, which the status routes read).
constexpr std::array<std::string_view, 4> kSucceeded = {"done", "delivered", "needs_you", "still_working"};

struct Step {
  std::string_view id;
  std::string_view label;
};
// step_of returns positions in this array, so the two must keep the same order. The last position,
// 7, is also the divisor of `progress` in status_of.
constexpr std::array<Step, 8> kSteps = {{{"accepted", "Accepted"},
                                         {"picking", "Choosing the AI"},
                                         {"picked", "AI chosen"},
                                         {"opening", "Opening the thread"},
                                         {"tab_found", "Typing the prompt"},
                                         {"submitted", "Sent"},
                                         {"working", "AI working"},
                                         {"done", "Done"}}};

std::size_t step_of(std::string_view state) {
  if (state == "accepted") return 0;
  if (state == "picking") return 1;
  if (state == "picked") return 2;
  if (state == "tab_found" || state == "prefilled") return 4;
  if (state == "submitted") return 5;
  if (state == "working" || state == "needs_you" || state == "still_working") return 6;
  if (state == "done" || state == "delivered") return 7;
  // Everything not named above lands on the opening step: "opening" itself, "bound", unknown
  // states, and endings such as "cancelled" or "timeout".
  return 3;
}

// Brings the finished order up to date with the table and drops the jobs that finished first
// past the bound. A job that a late hook moved on again leaves the order until it ends again.
void keep_finished_bounded(JobTable& t) {
  // Compares each row with the finished list after the fact, so a callback may change a state
  // without reporting it. `finished` holds the order and `finished_set` the same ids for quick
  // lookup; they must change together.
  for (auto& [id, job] : t.jobs) {
    const bool terminal = job_state_terminal(row_text(job, "state"));
    const bool listed = t.finished_set.contains(id);
    if (terminal && !listed) {
      // The order is that in which endings were noticed; jobs that ended within one callback are
      // listed in map order.
      t.finished.push_back(id);
      t.finished_set.insert(id);
    } else if (!terminal && listed) {
      t.finished_set.erase(id);
      std::erase(t.finished, id);
    }
  }
  // Only ids in `finished` are dropped, so a running job is not lost however many there are. A job
  // in "needs_you" counts as finished and can go.
  while (t.finished.size() > kFinishedJobsKept) {
    t.jobs.erase(t.finished.front());
    t.finished_set.erase(t.finished.front());
    t.finished.pop_front();
  }
}

void merge(json& job, const json& patch) {
  if (!patch.is_object()) return;
  // The merge is shallow: a nested object is replaced whole, and a null value is stored as null
  // instead of removing the key.
  for (const auto& [key, value] : patch.items()) job[key] = value;
}

std::string human_line(std::string_view state, std::string_view type) {
  const std::string label(ai_label(type));
  if (state == "accepted") return "accepted, starting";
  if (state == "picking") return "waiting for the AI picker";
  if (state == "picked") return fmt::format("{} picked", label);
  if (state == "opening") {
    // Picks the article from the label's first letter: "Agent" would give "opening an Agent
    // thread". An empty label becomes a blank here, which avoids reading past its end and yields
    // "a".
    const char first = label.empty() ? ' ' : base::to_lower(label[0]);
    const bool vowel = std::string_view("aeiou").find(first) != std::string_view::npos;
    return fmt::format("opening {} {} thread", vowel ? "an" : "a", label);
  }
  if (state == "tab_found" || state == "prefilled") return "the thread is up, typing the prompt";
  if (state == "submitted") return "sent, waiting for the session";
  if (state == "working") return fmt::format("{} is working", label);
  if (state == "needs_you") return fmt::format("{} needs you", label);
  if (state == "done") return fmt::format("{} finished the turn", label);
  if (state == "delivered") return fmt::format("delivered to {}", label);
  if (state == "cancelled") return "cancelled in the picker";
  // States without a phrase of their own are shown as words: "tab_not_found" becomes "tab not
  // found".
  std::string word(state);
  std::ranges::replace(word, '_', ' ');
  return word;
}

// `job` is a private copy, so overlaying the forwarded job's members below leaves the table
// untouched. The lookup of that job takes the table lock, so this must not run inside a
// with_job_table callback.
json status_of(base::Guarded<JobTable>& table, const base::Clock& clock, json job) {
  // A forwarded job reports the headless job it was handed to, under its own id.
  if (const std::string forward = row_text(job, "forward"); !forward.empty()) {
    // Only one hop is followed. If the target is no longer in the table, the job's own row is
    // reported.
    if (auto target = ai_threads_backend_job(table, forward); target && target->is_object()) {
      for (const auto& [key, value] : target->items()) {
        if (key != "job") job[key] = value;
      }
    }
  }
  const json state_member = job.is_object() ? job.value("state", json()) : json();
  // A missing or non-text state reads as "?", which is not terminal and sits on step 3.
  const std::string state = state_member.is_string() ? state_member.get<std::string>() : std::string("?");
  const std::string type = row_text(job, "type");
  const bool terminal = job_state_terminal(state);
  const bool succeeded = terminal && std::ranges::find(kSucceeded, state) != kSucceeded.end();
  // Any terminal state outside kSucceeded is a failure except "bound", so "misrouted" and
  // "submit_unconfirmed" are reported as failed.
  const bool failed = terminal && !succeeded && state != "bound";
  const std::size_t step = step_of(state);
  json steps = json::array();
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    // Only the step the job stands on depends on the outcome. "working" gives steps 0 to 5 done, 6
    // current, 7 pending and a progress of 6/7; "needs_you" stands on 6 too, but marks it done and
    // reports progress 1.0; "timeout" marks step 3 failed.
    std::string status = i < step ? "done" : i > step ? "pending" : failed ? "failed" : succeeded ? "done" : "current";
    steps.push_back({{"id", kSteps[i].id}, {"label", kSteps[i].label}, {"status", std::move(status)}});
  }
  json elapsed = nullptr;
  // Measured up to this request, for a finished job as well. It stays null when the row has no
  // usable start.
  if (const auto started = job_unsigned(job, "started_ms")) elapsed = ms_since(clock, *started);
  const json result = job.is_object() ? job.value("result", json()) : json();
  json error = result.is_object() ? result.value("error", json()) : json();
  // The error inside the result wins; the row's own is used when that one is absent or null.
  if (error.is_null() && job.is_object()) error = job.value("error", json());
  json surface = result.is_object() ? result.value("surface", json()) : json();
  return {{"ok", true},
          {"job", job},
          {"state", state},
          {"terminal", terminal},
          {"elapsed_ms", elapsed},
          {"human", human_line(state, type)},
          {"ai", type.empty() ? json() : json(ai_label(type))},
          {"type", type},
          {"progress", succeeded ? 1.0 : static_cast<double>(step) / 7.0},
          {"step", step},
          {"steps", std::move(steps)},
          {"succeeded", succeeded},
          {"failed", failed},
          {"error", std::move(error)},
          {"surface", std::move(surface)},
          {"picked_by", job.is_object() ? job.value("picked_by", json()) : json()},
          {"_hints",
           {{"note", terminal ? "Terminal: stop polling. `job.result` is the call's full response; `human` is a ready "
                                "toast line."
                              : "Not terminal: poll again in ~1s. `human` is a ready toast line for this phase."},
            {"states", kStateHint},
            {"related", {"/ai-threads/run-prompt", "/ai-threads/tabs", "/ai-threads/wait"}}}}};
}

}  // namespace

std::optional<std::uint64_t> job_unsigned(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  // is_number_integer holds for signed and unsigned values but not for floats. So 1500 is accepted
  // whichever way it is stored, while -1 and 1500.0 give none.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

std::uint64_t ms_since(const base::Clock& clock, std::uint64_t earlier) {
  const std::uint64_t now = clock.unix_ms();
  // Stops at zero because unsigned subtraction would wrap: with now 1000 and earlier 1500 the
  // result is 0, not a huge number.
  return now > earlier ? now - earlier : 0;
}

std::string ai_new_uuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator failed to seed: ids need to be distinct, not secret.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string prompt_job_id(const json& body) {
  // Any text the caller names is the id, the empty one included.
  if (body.is_object()) {
    if (const auto it = body.find("job"); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  // Reached when the body is no object, or its `job` is missing or not text.
  return ai_new_uuid();
}

void ai_job_open(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& id, const json& body) {
  const bool object = body.is_object();
  std::string target = "?";
  if (object && (body.contains("tid") || body.contains("sid"))) {
    // Presence is enough, even with a null value, and it takes precedence over `new`.
    target = "existing";
  } else if (object && body.value("new", json()) == json(true)) {
    // Only the boolean true counts; the number 1 or the text "true" leaves the target at "?".
    target = "new";
  }
  const json prompt = object ? body.value("prompt", json()) : json();
  // Only the prompt's length is kept, not its text. The hook code looks for waiting jobs by mode
  // "tab", so a row is no candidate there while its mode is still "run-prompt".
  json job = {{"job", id},
              {"mode", "run-prompt"},
              {"state", "accepted"},
              {"started_ms", clock.unix_ms()},
              {"target", target},
              {"type", object ? body.value("type", json()) : json()},
              {"source", object ? body.value("source", json()) : json()},
              {"prompt_chars", prompt.is_string() ? base::utf8_length(prompt.get_ref<const std::string&>()) : 0},
              {"activity", nullptr}};
  // An id already in the table keeps its existing row, and the new one is discarded.
  with_job_table(table, [&](JobMap& jobs) { jobs.try_emplace(id, std::move(job)); });
}

void ai_threads_job_patch(base::Guarded<JobTable>& table, const std::string& id, const json& patch) {
  std::optional<DueLabel> due;
  with_job_table(table, [&](JobMap& jobs) {
    const auto it = jobs.find(id);
    if (it == jobs.end() || !it->second.is_object()) return;
    // Merged first because the pin and the label check both read the updated row. An unknown id
    // never gets here, and the patch is silently dropped.
    merge(it->second, patch);
    pin_job_tab(table.value.pins, it->second);
    due = job_label_due(it->second);
  });
  job_label_write(table.value.labels, due);
}

bool ai_threads_job_patch_if(base::Guarded<JobTable>& table, const std::string& id, const json& patch,
                             std::initializer_list<std::string_view> states) {
  bool merged = false;
  std::optional<DueLabel> due;
  with_job_table(table, [&](JobMap& jobs) {
    const auto it = jobs.find(id);
    if (it == jobs.end() || !it->second.is_object()) return;
    const std::string state = row_text(it->second, "state");
    // The state test and the merge share one lock, so no other change can come between them. A
    // late writer thus cannot overwrite a job that has already left the listed states; it gets
    // false back.
    if (std::ranges::find(states, std::string_view(state)) == states.end()) return;
    merge(it->second, patch);
    pin_job_tab(table.value.pins, it->second);
    due = job_label_due(it->second);
    merged = true;
  });
  job_label_write(table.value.labels, due);
  return merged;
}

namespace {
json completed_answer(const std::string& id, const std::string& state, json answer) {
  if (answer.is_object()) {
    // An id already in the answer is kept, while `state` is always overwritten. An answer that is
    // not an object passes through unchanged.
    if (!answer.contains("job")) answer["job"] = id;
    answer["state"] = state;
  }
  return answer;
}
}  // namespace

json ai_job_done(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& id,
                 const std::string& state, json answer) {
  answer = completed_answer(id, state, std::move(answer));
  // The answer is copied into the patch because it is also returned to the caller.
  ai_threads_job_patch(table, id, {{"state", state}, {"done_ms", clock.unix_ms()}, {"result", answer}});
  return answer;
}

bool ai_job_done_if(base::Guarded<JobTable>& table, const base::Clock& clock, const std::string& id,
                    const std::string& state, json answer, std::initializer_list<std::string_view> states) {
  answer = completed_answer(id, state, std::move(answer));
  return ai_threads_job_patch_if(table, id, {{"state", state}, {"done_ms", clock.unix_ms()}, {"result", std::move(answer)}},
                                 states);
}

std::optional<json> ai_threads_backend_job(base::Guarded<JobTable>& table, const std::string& id) {
  std::optional<json> copy;
  with_job_table(table, [&](JobMap& jobs) {
    // Hands out a copy, so the caller can read it after the lock is gone, and changes to it do not
    // reach the table. The copy is made before the trimming that ends the same call.
    if (const auto it = jobs.find(id); it != jobs.end()) copy = it->second;
  });
  return copy;
}

void pin_job_tab(SharedStores& stores, const json& job) {
  std::string type = row_text(job, "type");
  if (type.empty()) type = "claude";
  const std::string res = row_text(job, "res");
  const std::string sid = row_text(job, "sid");
  // Without both a `res` other than "new" and a sid there is nothing to pin, so callers can run
  // this after any change of the row. They do so with the table held, since `stores` is part of
  // the guarded value.
  if (res.empty() || sid.empty() || res == "new") return;
  ai_threads_resumed_tab_set(stores, res, ResumePin{std::move(type), sid});
}

std::string_view ai_job_state_hint() { return kStateHint; }

bool job_state_terminal(std::string_view state) { return std::ranges::find(kTerminal, state) != kTerminal.end(); }

std::expected<json, Refusal> prompt_job_status(base::Guarded<JobTable>& table, const base::Clock& clock,
                                               std::string_view query) {
  std::optional<std::string> id;
  // Walks the parts between "&" signs, and the first "job=" wins: in "a=1&job=x7" the first part
  // ends at 3, the next starts at 4 and gives "x7". The value is taken as it stands, without
  // percent-decoding. A bare "job=" looks up the empty id instead of listing the jobs.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view part = query.substr(start, end - start);
    if (part.starts_with("job=")) {
      id = std::string(part.substr(4));
      break;
    }
    start = end + 1;
  }
  if (!id) {
    std::vector<json> all;
    with_job_table(table, [&](JobMap& jobs) {
      for (const auto& [key, job] : jobs) all.push_back(job);
    });
    // Newest first, sorted on copies outside the lock. Rows without a usable start count as 0 and
    // go last, and equal starts keep table order.
    std::ranges::stable_sort(all, [](const json& a, const json& b) {
      return job_unsigned(a, "started_ms").value_or(0) > job_unsigned(b, "started_ms").value_or(0);
    });
    json list = json::array();
    for (std::size_t i = 0; i < all.size() && i < 20; ++i) {
      // Removed from the copy only; the stored row keeps its result.
      if (all[i].is_object()) all[i].erase("result");
      list.push_back(std::move(all[i]));
    }
    return json{{"ok", true},
            {"jobs", std::move(list)},
            {"_hints",
             {{"note",
               "The 20 most recent run-prompt jobs (result bodies omitted). Pass ?job=<id> for one job with its result."},
              {"states", kStateHint}}}};
  }
  auto job = ai_threads_backend_job(table, *id);
  if (!job) {
    return std::unexpected(Refusal{
        RefusalCode::unknown_job, "unknown job",
        {{"note",
          "Jobs live in memory for this vt run; GET /ai-threads/run-prompt/status with no ?job= lists the 20 most "
          "recent."}},
        {{"job", *id}}});
  }
  return status_of(table, clock, std::move(*job));
}

void with_job_table(base::Guarded<JobTable>& t, const std::function<void(JobMap&)>& work) {
  // The lock is held for the whole callback, so `work` must not call anything that takes this
  // table again, and references to rows must not outlive it. Trimming follows `work`, so even a
  // plain read can drop old finished jobs.
  std::lock_guard lock(t.mutex);
  work(t.value.jobs);
  keep_finished_bounded(t.value);
}

std::vector<std::string> claimed_session_ids(base::Guarded<JobTable>& table) {
  std::vector<std::string> out;
  with_job_table(table, [&](JobMap& jobs) {
    for (const auto& [id, job] : jobs) {
      // Jobs in any state count, so a finished job keeps its session claimed until it is trimmed.
      if (job.is_object() && job.contains("sid") && job["sid"].is_string()) out.push_back(job["sid"].get<std::string>());
    }
  });
  return out;
}

// The readers of the tab routes list every job whole.
std::vector<json> ai_threads_backend_jobs(base::Guarded<JobTable>& table) {
  std::vector<json> out;
  with_job_table(table, [&](JobMap& jobs) {
    for (const auto& [id, job] : jobs) out.push_back(job);
  });
  return out;
}

void set_ai_threads_backend_job(base::Guarded<JobTable>& table, const std::string& id, json job) {
  // Replaces the whole row under that id, with no merge, tab pin or label check.
  with_job_table(table, [&](JobMap& jobs) { jobs[id] = std::move(job); });
}

}  // namespace td::ai
