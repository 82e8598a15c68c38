/*
 * Builds the locate scripts, runs them in the workbench and turns their text answers into numbers
 * or names. The locate calls share one script, whose second argument selects whether the tab index
 * or the number of groups comes back, and one reader for both answers. Each reader accepts a
 * missing answer, so the coroutines pass on whatever the evaluation gave without checks of their
 * own. The note functions stand apart: they share one process-wide time stamp behind a mutex to
 * thin out log lines.
 */
#include "ai/tabs/tab_locate.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ai/pages/census_script.h"
#include "ai/pages/workbench_eval.h"
#include "ai/tabs/scripts.h"
#include "base/log.h"
#include "base/text.h"

namespace td::ai {

namespace {

using nlohmann::json;

// The replace handler keeps invalid UTF-8 in a resource from throwing; such bytes are substituted,
// so that name may no longer equal the tab's.
std::string literal(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string locate_call(std::string_view resource, bool position) {
  return std::string(script_body(tab_locate_script_source())) + "(" + literal(resource) + "," +
         (position ? "true" : "false") + ")";
}

// An optional sign, then digits only; anything else (or a value past 64 bits) is -1.
std::int64_t signed_field(std::string_view field) {
  bool negative = false;
  if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return -1;
  std::uint64_t value = 0;
  // The magnitude is gathered unsigned, so the limit for a negative number can be one higher:
  // "-9223372036854775808" is read, the same digits without the sign give -1.
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (const char c : field) {
    if (c < '0' || c > '9') return -1;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Compared before multiplying, since a wrapped product would pass for a small valid number.
    if (value > (limit - digit) / 10) return -1;
    value = value * 10 + digit;
  }
  if (!negative) return std::int64_t(value);
  // Negating the lowest value would overflow, so it is named outright.
  return value == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
}

std::mutex& locate_log_mutex() {
  static std::mutex mutex;  // process-wide: it spaces out lines of the program's one log
  return mutex;
}
// Read and written only while locate_log_mutex is held; empty until the first line is written.
std::optional<std::chrono::steady_clock::time_point>& locate_log_at() {
  static std::optional<std::chrono::steady_clock::time_point> at;  // the last such line of that one log
  return at;
}

}  // namespace

std::string tab_locate_script(std::string_view resource) { return locate_call(resource, false); }
std::string tab_locate_pos_script(std::string_view resource) { return locate_call(resource, true); }
std::string_view tab_resources_script() { return script_body(tab_resources_script_source()); }

// "1,3" gives (1, 3), "2" gives (2, -1) and "1,4,9" gives (1, 4), as anything past a second comma
// is dropped. Blanks are trimmed only around the whole answer, so "1, 3" gives (1, -1).
std::pair<std::int64_t, std::int64_t> read_locate_answer(const std::optional<std::string>& answer) {
  if (!answer) return {-1, -1};
  const std::string_view text = base::trim_white_space(*answer);
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return {signed_field(text), -1};
  std::string_view rest = text.substr(comma + 1);
  if (const auto next = rest.find(','); next != std::string_view::npos) rest = rest.substr(0, next);
  return {signed_field(text.substr(0, comma)), signed_field(rest)};
}

std::optional<std::vector<std::string>> read_tab_resources(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  const json parsed = json::parse(*answer, nullptr, false);
  // Text that did not parse is no array either, so both cases end here.
  if (!parsed.is_array()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(parsed.size());
  for (const auto& entry : parsed) {
    // One entry of another kind voids the whole list: skipping it would shift the later names out
    // of strip order and pass a partial list off as complete.
    if (!entry.is_string()) return std::nullopt;
    names.push_back(entry.get<std::string>());
  }
  return names;
}

boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> ai_threads_locate_tab(const webview::FrameBus& frames,
                                                                                   std::string resource,
                                                                                   webview::GateContext gate) {
  co_return read_locate_answer(co_await ai_threads_workbench_eval(frames, gate, tab_locate_script(resource)));
}

boost::asio::awaitable<std::pair<std::int64_t, std::int64_t>> ai_threads_locate_tab_pos(const webview::FrameBus& frames,
                                                                                       std::string resource,
                                                                                       webview::GateContext gate) {
  co_return read_locate_answer(co_await ai_threads_workbench_eval(frames, gate, tab_locate_pos_script(resource)));
}

// Keeps "could not be read" apart from "no tabs", which a caller needs before it concludes that a
// tab is gone.
boost::asio::awaitable<std::optional<std::vector<std::string>>> ai_threads_tab_resources_opt(
    const webview::FrameBus& frames, webview::GateContext gate) {
  co_return read_tab_resources(
      co_await ai_threads_workbench_eval(frames, gate, std::string(tab_resources_script())));
}

boost::asio::awaitable<std::vector<std::string>> ai_threads_tab_resources(const webview::FrameBus& frames,
                                                                          webview::GateContext gate) {
  auto names = co_await ai_threads_tab_resources_opt(frames, gate);
  // An unreadable strip becomes an empty list here, so the result is no proof that no tab is open.
  co_return names ? std::move(*names) : std::vector<std::string>{};
}

bool locate_note_at(std::string_view subject, std::string_view detail, std::chrono::steady_clock::time_point now) {
  // Held across the test, the update and the write; otherwise two threads could both find the
  // interval over and both write.
  std::lock_guard lock(locate_log_mutex());
  auto& at = locate_log_at();
  // A call 2.9 seconds after the last line is dropped, one at exactly 3 seconds is written.
  if (at && now - *at < std::chrono::seconds(3)) return false;
  // Only a written line moves the stamp. If dropped calls moved it too, a steady stream of them
  // would silence the log for good.
  at = now;
  base::log("[ai-threads] locate {}: {}", subject, detail);
  return true;
}

void locate_note(const base::Clock& clock, std::string_view subject, std::string_view detail) {
  (void)locate_note_at(subject, detail, clock.now());
}

}  // namespace td::ai
