/*
 * Tracks where set-up stands and turns its events into records. Starting a step or phase sets one
 * shared position, mirrored to disk for the next run; ending it takes the time from that position.
 * Waits for the user or a reboot are kept in a document of their own, so their time can be taken
 * off when judging slowness and totals. Error screens keep a separate halt time. Each shared cell
 * has its own mutex, which the functions here take themselves, so callers must not hold it.
 */
#include <filesystem>
#include <limits>

#include "base/dirs.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/text.h"
#include "core/telemetry/internal.h"
#include "core/telemetry/telemetry.h"

namespace td::telemetry {

using nlohmann::json;

namespace detail {

std::optional<std::uint64_t> non_negative(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  // The unsigned test comes first because the integer test also accepts unsigned values, and a
  // very large one would look negative when read as signed. Floats, strings and negative numbers
  // give none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

CurCell& cur() {
  // The process runs one set-up, so one current position to report.
  static CurCell cell;
  return cell;
}
HaltCell& halt() {
  // The process runs one set-up, so one halt to report.
  static HaltCell cell;
  return cell;
}

std::uint64_t read_count(std::string_view text) {
  std::string_view digits = base::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that the value cannot wrap. 18446744073709551615 is
    // still accepted; with a last digit of 6 the limit drops by one and the result is 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void write_marker(const Sender& sender, const std::string& name) {
  (void)base::write_file_atomic(base::dirs_path(name), std::to_string(sender.now_ms() / 1000));
}

bool marker_exists(const std::string& name) {
  std::error_code ec;
  return std::filesystem::exists(base::dirs_path(name), ec);
}

}  // namespace detail

namespace {

using detail::Cur;

// Unsigned difference that stops at 0, so a clock set back gives no time instead of an enormous
// one.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The position's mirrors; written by temporary file and rename, so a run killed mid-write never
// leaves a torn file that the next start would take for a crash at an empty step.
void write_active(const Cur& position) {
  const std::string text = json{{"phase", position.phase}, {"step", position.step}}.dump();
  (void)base::write_file_atomic(base::dirs_path_pub("telemetry-active.json"), text);
  (void)base::write_file_atomic(base::dirs_path("telemetry-last-step.json"), text);
}

// Closes the phase and returns its length. When another phase or none is open it changes nothing
// and returns 0, so a late end cannot close a newer phase.
std::uint64_t end_phase(const Sender& sender, const std::string& phase) {
  auto& cell = detail::cur();
  std::lock_guard lock(cell.mutex);
  if (!cell.value || cell.value->phase != phase) return 0;
  const std::uint64_t ms = minus(sender.now_ms(), cell.value->phase_started_ms);
  cell.value->phase.clear();
  cell.value->pct.reset();
  write_active(*cell.value);
  return ms;
}

std::optional<std::string> net_mode_if_known() {
  std::string mode = net_mode();
  if (mode.empty()) return std::nullopt;
  return mode;
}

// Tries the patterns in order and goes on to the next when no number follows the first match.
// "exited Some(-1)" gives "-1" and "exit code: 5" gives "5".
std::optional<std::string> exit_code_in(const std::string& detail) {
  const std::string lower = base::to_lower(detail);
  for (std::string_view pattern : {"exited some(", "exit code ", "exit code: ", "exit status: ", "exited with some("}) {
    const auto at = lower.find(pattern);
    if (at == std::string::npos) continue;
    std::string run;
    for (std::size_t i = at + pattern.size(); i < lower.size() && ((lower[i] >= '0' && lower[i] <= '9') || lower[i] == '-'); ++i)
      run += lower[i];
    if (!run.empty()) return run;
  }
  return std::nullopt;
}

json read_wsl_state() {
  auto file = base::read_json_file(base::dirs_path("telemetry-wsl.json"));
  if (file.state == base::JsonFile::State::ok && file.value.is_object()) return file.value;
  return json::object();
}

// Adds to the records of ensure-workspace what is stored about WSL; other steps pass through
// unchanged.
json with_step_fields(const std::string& step, json fields, bool starting) {
  if (step != "ensure-workspace") return fields;
  const json state = read_wsl_state();
  for (const char* key : {"wsl_before", "wsl_action", "wsl_reboot"}) {
    const auto it = state.find(key);
    if (it != state.end() && it->is_string() && !it->get<std::string>().empty()) fields[key] = *it;
  }
  json again = read_wsl_state();
  const auto reboot = again.find("wsl_reboot");
  const auto sent = again.find("resumed_sent");
  if (starting && reboot != again.end() && reboot->is_string() && *reboot == "yes" &&
      !(sent != again.end() && sent->is_boolean() && sent->get<bool>())) {
    fields["resumed"] = "reboot";
    // Kept in the file, so the resumption after a reboot is reported by one start of the step,
    // even if the program is started again.
    again["resumed_sent"] = true;
    (void)base::write_file_atomic(base::dirs_path("telemetry-wsl.json"), again.dump());
  }
  return fields;
}

// The wait document's path and the one lock of its read-modify-writes.
std::filesystem::path wait_path() { return base::dirs_path("telemetry-wait.json"); }

// Takes no lock itself: the caller holds the file lock from its read to this write, or a wait
// changed in between would be lost.
void save_wait_doc(const json& doc) { (void)base::write_file_atomic(wait_path(), doc.dump()); }


using SlowSent = base::Guarded<std::vector<std::string>>;
SlowSent& slow_sent() {
  // The process runs one set-up, so one list of slow steps already reported.
  static SlowSent value;
  return value;
}

// The usual length of a phase, or of the whole step when the phase is empty. check_slow reports at
// three times this value, so image_download counts as slow from 15 minutes.
std::uint64_t expected_ms(const std::string& step, const std::string& phase) {
  if (!phase.empty()) {
    if (phase == "image_download") return 300'000;
    if (phase == "wsl_import") return 90'000;
    if (phase == "first_boot") return 60'000;
    return 30'000;
  }
  return step == "ensure-workspace" ? 450'000 : 30'000;
}

// The download figures at the last progress record sent, from which the next rate is worked out.
// at_ms is 0 until the first call.
struct Last {
  std::mutex mutex;
  std::uint32_t decile = 0;
  std::uint64_t bytes = 0;
  std::uint64_t at_ms = 0;
};
Last& last_progress() {
  // The process runs one set-up, so one last download progress reported.
  static Last value;
  return value;
}

}  // namespace

namespace detail {

void track_step(const Sender& sender, const std::string& step, bool starting) {
  auto& cell = cur();
  std::lock_guard lock(cell.mutex);
  if (starting) {
    Cur position{
        .step = step, .phase = {}, .pct = std::nullopt, .step_started_ms = sender.now_ms(), .phase_started_ms = 0};
    write_active(position);
    cell.value = std::move(position);
  } else if (cell.value && cell.value->step == step) {
    cell.value.reset();
  }
}

void phase_fail_inner(Sender& sender, const std::string& step, const std::string& phase, const std::string& err,
                      std::optional<std::int64_t> code, const std::string& detail,
                      const std::optional<std::string>& msg) {
  // Building this object also ends the phase, as end_phase supplies the time.
  json fields = {
      {"step", s120(step)}, {"phase", s120(phase)}, {"state", "fail"}, {"ms", s120(end_phase(sender, phase))}};
  fields["error"] = s120(classify_error(step, err + " " + detail));
  // A code given by the caller wins; otherwise one is searched for in the detail text.
  std::optional<std::string> exit_code = code ? std::optional<std::string>(std::to_string(*code)) : exit_code_in(detail);
  if (exit_code) fields["exit_code"] = s120(*exit_code);
  if (auto hresult = hresult_in(detail)) fields["hresult"] = s120(*hresult);
  if (msg && !msg->empty()) fields["msg"] = s120(*msg);
  if (auto mode = net_mode_if_known()) fields["net_mode"] = s120(*mode);
  sender.send("setup_phase", fields);
}

void clear_wait_doc() {
  std::error_code ec;
  std::filesystem::remove(wait_path(), ec);
}

void clear_position() {
  std::lock_guard lock(cur().mutex);
  cur().value.reset();
}

}  // namespace detail

void phase_start(Sender& sender, const std::string& step, const std::string& phase) {
  {
    auto& cell = detail::cur();
    std::lock_guard lock(cell.mutex);
    const std::uint64_t now = sender.now_ms();
    // An existing position keeps its step start time, so a new phase does not restart the clock
    // that heartbeats and check_slow read for the whole step. Without a position the step counts
    // as starting now.
    Cur position = cell.value.value_or(Cur{.step = step, .phase = {}, .pct = std::nullopt, .step_started_ms = now,
                                           .phase_started_ms = 0});
    position.step = step;
    position.phase = phase;
    position.pct.reset();
    position.phase_started_ms = now;
    write_active(position);
    cell.value = std::move(position);
  }
  sender.send("setup_phase", json{{"step", s120(step)}, {"phase", s120(phase)}, {"state", "start"}});
}

void phase_ok(Sender& sender, const std::string& step, const std::string& phase) {
  phase_ok_with(sender, step, phase, json());
}

void phase_ok_with(Sender& sender, const std::string& step, const std::string& phase, const json& extra) {
  json fields = {{"step", s120(step)}, {"phase", s120(phase)}, {"state", "ok"}, {"ms", s120(end_phase(sender, phase))}};
  // phase_ok passes null here, which adds nothing. Values that are not strings are written as JSON
  // text, and an extra key equal to a basic one replaces it.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items())
      fields[key] = s120(detail::without_private(value.is_string() ? value.get<std::string>() : value.dump()));
  sender.send("setup_phase", fields);
}

void phase_fail(Sender& sender, const std::string& step, const std::string& phase, const std::string& err,
                std::optional<std::int64_t> code, const std::string& detail) {
  detail::phase_fail_inner(sender, step, phase, err, code, detail, std::nullopt);
}

void phase_fail_msg(Sender& sender, const std::string& step, const std::string& phase, const std::string& err,
                    std::optional<std::int64_t> code, const std::string& detail, const std::string& message) {
  detail::phase_fail_inner(sender, step, phase, err, code, detail, scrub_msg(message));
}

// Copies the position and then the halt, each under its own lock and never both at once. Either
// may be absent: after a failed step has ended, the result can hold a screen and no step.
json cur_fields(const Sender& sender) {
  json fields = json::object();
  std::optional<Cur> position;
  {
    std::lock_guard lock(detail::cur().mutex);
    position = detail::cur().value;
  }
  if (position) {
    fields["step"] = s120(position->step);
    if (!position->phase.empty()) fields["phase"] = s120(position->phase);
    if (position->pct) fields["pct"] = s120(*position->pct);
  }
  std::optional<detail::Halt> shown;
  {
    std::lock_guard lock(detail::halt().mutex);
    shown = detail::halt().value;
  }
  if (shown) {
    fields["screen"] = s120(shown->screen);
    fields["halt_s"] = s120(minus(sender.now_ms(), shown->at_ms) / 1000);
  }
  return fields;
}

namespace events {

void step_start(Sender& sender, const std::string& step) {
  {
    // A new step means the error screen is over, so later records no longer carry its halt time.
    std::lock_guard lock(detail::halt().mutex);
    detail::halt().value.reset();
  }
  detail::track_step(sender, step, true);
  sender.send("setup_step", with_step_fields(step, json{{"step", step}, {"state", "start"}}, true));
}

void step_end(Sender& sender, const std::string& step, bool ok, std::uint64_t ms, const std::string& err) {
  std::optional<Cur> position;
  {
    std::lock_guard lock(detail::cur().mutex);
    position = detail::cur().value;
  }
  // A phase left open ends with the step's own result. This must come before track_step drops the
  // position, which holds the phase's start time.
  if (position && position->step == step && !position->phase.empty()) {
    if (ok) {
      phase_ok(sender, step, position->phase);
    } else {
      detail::phase_fail_inner(sender, step, position->phase, err, std::nullopt, err, std::nullopt);
    }
  }
  detail::track_step(sender, step, false);
  const std::uint64_t now = sender.now_ms();
  // The waiting time is counted inside the step's own window, from now - ms to now.
  json fields = {{"step", step}, {"state", ok ? "ok" : "fail"}, {"ms", ms}, {"wait_ms", wait_ms_between(minus(now, ms), now)}};
  if (!ok) {
    fields["error"] = classify_error(step, err);
    if (auto mode = net_mode_if_known()) fields["net_mode"] = s120(*mode);
  }
  sender.send("setup_step", with_step_fields(step, std::move(fields), false));
}

void wait_start(Sender& sender, const std::string& kind, const std::string& step) {
  const std::uint64_t now = sender.now_ms();
  {
    auto lock = base::lock_file(wait_path());
    json doc = wait_doc();
    // One wait is open at a time: a second start, even of another kind, is ignored and sends
    // nothing.
    if (doc.contains("open") && doc["open"].is_object()) return;
    doc["open"] = json{{"kind", kind}, {"start_ms", now}, {"step", step}};
    save_wait_doc(doc);
  }
  sender.send("wait", json{{"kind", kind}, {"state", "start"}, {"step", step}});
}

void wait_end(Sender& sender, const std::string& kind, const std::optional<std::string>& result) {
  const std::uint64_t now = sender.now_ms();
  json fields;
  {
    auto lock = base::lock_file(wait_path());
    json doc = wait_doc();
    const auto open = doc.find("open");
    if (open == doc.end() || !open->is_object()) return;
    const auto open_kind = open->find("kind");
    // An end of a different kind leaves the open wait running.
    if (open_kind == open->end() || !open_kind->is_string() || *open_kind != kind) return;
    const auto step_it = open->find("step");
    const std::string step = step_it != open->end() && step_it->is_string() ? step_it->get<std::string>() : std::string();
    // A missing start counts as now, and an end before the start is raised to it, so the length is
    // 0 at worst and cannot wrap.
    const std::uint64_t start = detail::non_negative(*open, "start_ms").value_or(now);
    const std::uint64_t end = std::max(now, start);
    // Step and start were copied out first, because this assignment destroys the object that
    // `open` points to.
    doc["open"] = nullptr;
    if (auto spans = doc.find("spans"); spans != doc.end() && spans->is_array()) {
      spans->push_back(json{{"end_ms", end}, {"kind", kind}, {"start_ms", start}, {"step", step}});
      while (spans->size() > 64) spans->erase(spans->begin());
    }
    save_wait_doc(doc);
    fields = {{"kind", kind}, {"state", "end"}, {"step", step}, {"ms", end - start}};
  }
  if (result) fields["result"] = *result;
  sender.send("wait", fields);
}

void error_screen(Sender& sender, const std::string& screen, const std::string& step,
                  const std::optional<std::string>& button) {
  json fields = {{"screen", s120(screen)}, {"step", s120(step)}};
  // No button means that the screen has just appeared, so its time is stored. With a button, the
  // record tells how long the screen had been up; the halt itself stays until the next step
  // starts.
  if (!button) {
    std::lock_guard lock(detail::halt().mutex);
    detail::halt().value = detail::Halt{screen, sender.now_ms()};
  } else {
    fields["button"] = s120(*button);
    std::optional<detail::Halt> shown;
    {
      std::lock_guard lock(detail::halt().mutex);
      shown = detail::halt().value;
    }
    if (shown) fields["halt_s"] = s120(minus(sender.now_ms(), shown->at_ms) / 1000);
  }
  sender.send("error_screen", fields);
}

void signin_screen(Sender& sender, const std::string& state, const std::optional<std::string>& reason) {
  json fields = {{"state", s120(state)}};
  if (reason) fields["reason"] = s120(*reason);
  sender.send("signin_screen", fields);
}

void signin(Sender& sender) { sender.send("signin", json::object()); }

void setup_complete(Sender& sender, std::uint64_t total_ms, const std::optional<std::string>& mode,
                    SigninReach reach) {
  if (detail::marker_exists("telemetry-setup-complete.txt")) return;
  // Written first: from here on setup_done() is true, and a second call, in this run or a later
  // one, returns at the test above.
  detail::write_marker(sender, "telemetry-setup-complete.txt");
  const std::uint64_t now = sender.now_ms();
  // Capped at the total so that work_ms cannot wrap: 600,000 ms with 200,000 of waiting leaves
  // 400,000 of work. It must be read before the wait document is deleted below.
  const std::uint64_t wait = std::min(total_ms, wait_ms_between(minus(now, total_ms), now));
  json fields = {{"ms", total_ms}, {"wait_ms", wait}, {"work_ms", total_ms - wait}};
  fields["net_mode"] = s120(mode && !mode->empty() ? *mode : std::string("unknown"));
  fields["signin_reachable"] = reach == SigninReach::yes ? json(true) : reach == SigninReach::no ? json(false) : json(nullptr);
  sender.send("setup_complete", fields);
  std::error_code ec;
  std::filesystem::remove(base::dirs_path_pub("telemetry-active.json"), ec);
  // With set-up done and no position, the heartbeat returns without doing anything.
  detail::clear_position();
  detail::clear_wait_doc();
}

}  // namespace events

// A missing or unreadable document reads as no open wait and an empty list, the shape wait_start
// and wait_end build on.
json wait_doc() {
  auto file = base::read_json_file(wait_path());
  if (file.state == base::JsonFile::State::ok && file.value.is_object()) return file.value;
  return json{{"open", nullptr}, {"spans", json::array()}};
}

// Adds up the parts of the waits that lie inside the window. From 1000 to 5000, a span of 500 to
// 2000 gives 1000 and a wait open since 4500 gives 500, 1500 in all.
std::uint64_t wait_ms_between(std::uint64_t from, std::uint64_t to) {
  const json doc = wait_doc();
  std::uint64_t total = 0;
  if (auto spans = doc.find("spans"); spans != doc.end() && spans->is_array()) {
    for (const auto& span : *spans) {
      if (!span.is_object()) continue;
      const auto start = detail::non_negative(span, "start_ms");
      const auto end = detail::non_negative(span, "end_ms");
      if (!start || !end) continue;
      const std::uint64_t a = std::max(*start, from), b = std::min(*end, to);
      if (a < b) total += b - a;
    }
  }
  // A wait still open counts up to the end of the window.
  if (auto open = doc.find("open"); open != doc.end() && open->is_object()) {
    if (auto start = detail::non_negative(*open, "start_ms")) {
      const std::uint64_t a = std::max(*start, from);
      if (a < to) total += to - a;
    }
  }
  return total;
}

// Reports a step or phase that has taken far longer than expected, once each per process. Waiting
// is not held against it: 1,000,000 ms of image_download with 200,000 of waiting is 800,000, below
// the limit of 900,000.
void check_slow(Sender& sender) {
  std::optional<Cur> position;
  {
    std::lock_guard lock(detail::cur().mutex);
    position = detail::cur().value;
  }
  if (!position) return;
  const std::uint64_t now = sender.now_ms();
  struct Candidate {
    std::string key;
    std::string phase;
    std::uint64_t active;
  };
  std::vector<Candidate> candidates;
  // Nothing follows the bar in the whole step's key, so it cannot equal the key of one of its
  // phases.
  candidates.push_back({position->step + "|", "",
                        minus(minus(now, position->step_started_ms), wait_ms_between(position->step_started_ms, now))});
  if (!position->phase.empty()) {
    candidates.push_back({position->step + "|" + position->phase, position->phase,
                          minus(minus(now, position->phase_started_ms), wait_ms_between(position->phase_started_ms, now))});
  }
  for (const auto& candidate : candidates) {
    const json doc = wait_doc();
    const bool waiting = doc.contains("open") && doc["open"].is_object();
    const std::uint64_t expected = expected_ms(position->step, candidate.phase);
    // Skipped without storing the key, so a later tick can still report it once the wait is over.
    if (waiting || candidate.active < 3 * expected) continue;
    {
      std::lock_guard lock(slow_sent().mutex);
      auto& keys = slow_sent().value;
      if (std::find(keys.begin(), keys.end(), candidate.key) != keys.end()) continue;
      // Stored under the lock before sending, so two callers at once cannot both report it.
      keys.push_back(candidate.key);
    }
    json fields = {{"step", s120(position->step)}, {"ms", s120(candidate.active)}, {"expected_ms", s120(expected)}};
    if (!candidate.phase.empty()) fields["phase"] = s120(candidate.phase);
    sender.send("slow", fields);
  }
}

// Called for download progress; updates the percent on every call with a known total, but sends a
// record only when a new tenth is reached.
void progress(Sender& sender, const std::string& step, const std::string& phase, std::uint64_t bytes,
              std::uint64_t total) {
  if (total == 0) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Very large byte counts are held at the maximum instead of wrapping in the multiplication.
  const std::uint64_t pct = (bytes > kMax / 100 ? kMax : bytes * 100) / total;
  {
    std::lock_guard lock(detail::cur().mutex);
    if (detail::cur().value) detail::cur().value->pct = static_cast<std::uint32_t>(std::min<std::uint64_t>(pct, 100));
  }
  const std::uint64_t now = sender.now_ms();
  std::uint64_t decile = 0, bps = 0;
  {
    auto& last = last_progress();
    std::lock_guard lock(last.mutex);
    std::uint64_t byte_diff = 0, time_diff = 0;
    // The first call, or a byte count that fell because a download began again, sets a new
    // baseline. A record sent by this same call has a rate of 0.
    if (last.at_ms == 0 || bytes < last.bytes) {
      last.decile = 0;
      last.bytes = bytes;
      last.at_ms = now;
    } else {
      byte_diff = bytes - last.bytes;
      time_diff = minus(now, last.at_ms);
    }
    if (pct < 10) return;
    // 37% gives 3 and is sent as 30; 39% then sends nothing, and 40% sends the next record.
    decile = std::min<std::uint64_t>(pct, 100) / 10;
    if (decile <= last.decile) return;
    // At least one millisecond, so two calls at the same time do not divide by zero.
    const double seconds = std::max(static_cast<double>(time_diff) / 1000.0, 0.001);
    const double rate = static_cast<double>(byte_diff) / seconds;
    // A rate of 2^64 or more would be undefined in the cast, so it is held at the maximum.
    bps = !(rate > 0) ? 0 : rate >= 1.8446744073709552e19 ? kMax : static_cast<std::uint64_t>(rate);
    // The baseline moves only when a record is due, so the rate is the average since the last one:
    // 50,000,000 bytes in 10 seconds give 5,000,000.
    last.decile = static_cast<std::uint32_t>(decile);
    last.bytes = bytes;
    last.at_ms = now;
  }
  sender.send("progress", json{{"step", s120(step)}, {"phase", s120(phase)}, {"pct", s120(decile * 10)},
                               {"bytes", s120(bytes)}, {"total", s120(total)}, {"bps", s120(bps)}});
}

// Rests on a file, so the answer holds across restarts of the program.
bool setup_done() { return detail::marker_exists("telemetry-setup-complete.txt"); }

}  // namespace td::telemetry
