#include "base/process_stores.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/dirs.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/module_info.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"

namespace td::base {
namespace {

std::atomic<bool>& relaunching() {
  // Whether this process is relaunching is one fact about the process.
  static std::atomic<bool> flag{false};
  return flag;
}

using AuthOpenRecord = base::Guarded<std::optional<AuthOpenAttempt>>;

AuthOpenRecord& auth_open_record() {
  // The process keeps one last sign-in browser open attempt.
  static AuthOpenRecord record;
  return record;
}

struct Counter {
  std::mutex mutex;
  uint64_t value = 1;
  std::vector<Answer<void>> waiters;  // long polls waiting for the next bump
};

Counter& counter() {
  // The welcome page's changes are counted once for the whole process.
  static Counter c;
  return c;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=') {
      return parse_u64(part.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

void mark_relaunching() { relaunching().store(true); }
bool is_relaunching() { return relaunching().load(); }

std::optional<std::string> main_window_label(const std::vector<std::string>& labels) {
  for (const char* wanted : {"td", "main"}) {
    if (std::ranges::find(labels, wanted) != labels.end()) return std::string(wanted);
  }
  return std::nullopt;
}

void record_auth_open_attempt(AuthOpenAttempt attempt) {
  std::lock_guard lock(auth_open_record().mutex);
  auth_open_record().value = std::move(attempt);
}

std::optional<AuthOpenAttempt> last_auth_open_attempt() {
  std::lock_guard lock(auth_open_record().mutex);
  return auth_open_record().value;
}

void auth_narrate(std::string_view caption) { log("[auth] {}", caption); }

void note_synthetic_input() {}


std::expected<nlohmann::json, TbwSpeedRefusal> tbw_speed(const nlohmann::json& /*request*/) {
  return std::unexpected(TbwSpeedRefusal{TbwSpeedRefusalCode::not_in_this_build,
                                         fmt::format("tbw speed control is {}", kNotAvailable)});
}

nlohmann::json read_profile_picture(const std::filesystem::path& path) {
  auto bytes = read_text_file(path);
  if (!bytes) return nullptr;
  return "data:image/png;base64," + base64_encode(*bytes);
}

namespace welcome_changes {

uint64_t current() {
  auto& c = counter();
  std::lock_guard lock(c.mutex);
  return c.value;
}

void bump() {
  auto& c = counter();
  std::vector<Answer<void>> woken;
  {
    std::lock_guard lock(c.mutex);
    ++c.value;
    woken.swap(c.waiters);
  }
  for (const auto& waiter : woken) waiter();
}

std::pair<uint64_t, uint64_t> parse_query(std::string_view query) {
  uint64_t since = query_value(query, "since").value_or(0);
  uint64_t wait = std::min<uint64_t>(query_value(query, "wait").value_or(25), 55);
  return {since, wait};
}

boost::asio::awaitable<uint64_t> wait_past_for(uint64_t since, std::chrono::steady_clock::duration timeout) {
  auto start = [since](Answer<void> changed) {
    auto& c = counter();
    std::lock_guard lock(c.mutex);
    if (c.value != since) {
      changed();
      return;
    }
    // Polls that timed out leave their place; the rest wait for the bump.
    std::erase_if(c.waiters, [](const Answer<void>& waiter) { return waiter.settled(); });
    c.waiters.push_back(std::move(changed));
  };
  (void)co_await within(timeout, await_answer<void>(std::move(start)));
  co_return current();
}

boost::asio::awaitable<uint64_t> wait_past(uint64_t since, uint64_t wait_seconds) {
  return wait_past_for(since, std::chrono::seconds(std::min<uint64_t>(wait_seconds, 55)));
}

}  // namespace welcome_changes

namespace gpu {

std::string preference() {
  auto text = read_text_file(dirs_path("gpu-preference.txt"));
  if (!text) return "auto";
  const std::string_view v = trim(*text);
  if (v == "low" || v == "high") return std::string(v);
  return "auto";
}

std::expected<void, std::string> set_preference(std::string_view value) {
  if (value != "auto" && value != "high" && value != "low") {
    return std::unexpected(
        fmt::format("unknown GPU preference '{}': use auto, high or low", value));
  }
  auto written = write_file_atomic(dirs_path("gpu-preference.txt"), value);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace gpu

}  // namespace td::base
