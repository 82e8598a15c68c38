// What the supervision tasks share: the suspension window the update poll opens
// while it applies an update, the wall clock in milliseconds and the session token reader.

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/json_file.h"
#include "base/utf8.h"
#include "base/text.h"
#include "bridge/supervision/supervision.h"

namespace td::bridge {

namespace {

std::atomic<std::int64_t>& suspend_until_ms() {
  // The program has one bridge supervision, so one time it stays suspended until.
  static std::atomic<std::int64_t> until{0};
  return until;
}

}  // namespace

std::int64_t now_ms(const base::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

void suspend_supervision(std::uint64_t seconds, const base::Clock& clock) {
  suspend_supervision_for(std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000), clock);
}

void suspend_supervision_for(std::chrono::milliseconds span, const base::Clock& clock) {
  (void)suspend_until_ms().exchange(now_ms(clock) + span.count());
}

void resume_supervision() { (void)suspend_until_ms().exchange(0); }

bool supervision_suspended(const base::Clock& clock) { return now_ms(clock) < suspend_until_ms().load(); }

std::string read_td_session_token() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr) return {};
  auto text = base::read_text_file(std::filesystem::path(appdata) / "tessaren-desktop" / "tessaren-session.txt");
  if (!text || !base::is_valid_utf8(*text)) return {};
  return std::string(base::trim_white_space(*text));
}

}  // namespace td::bridge
