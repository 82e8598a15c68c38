#include "ai/census/claude_auth_live.h"

#include <array>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/tasks.h"
#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

struct LiveState {
  std::mutex mutex;
  AuthLive live;
};
LiveState& live_state() {
  static LiveState state;
  return state;
}

struct ConsentWindow {
  std::mutex mutex;
  std::optional<std::int64_t> hwnd;
};
ConsentWindow& consent_window() {
  static ConsentWindow window;
  return window;
}

constexpr std::array<std::string_view, 12> kBrowserNames = {
    "chrome", "msedge", "GeckoMain", "librewolf", "chromium", "chromium-browse",
    "brave",  "vivaldi-bin", "opera", "epiphany", "zen", "falkon"};

bool is_browser(std::string_view name) {
  for (const auto known : kBrowserNames) {
    if (name == known) return true;
  }
  return name.size() >= 7 && name.starts_with("firefox");
}

bool all_digits(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

json auth_live_state_json() {
  std::lock_guard lock(live_state().mutex);
  const AuthLive& live = live_state().live;
  return json{{"active", live.active},
              {"message", live.message},
              {"foreground", live.foreground},
              {"can_raise", live.can_raise},
              {"status", live.status}};
}

void auth_live_set_inactive() {
  std::lock_guard lock(live_state().mutex);
  live_state().live.active = false;
  live_state().live.status.clear();
}

void auth_live_dismiss() { auth_live_set_inactive(); }

bool auth_bring_consent_to_front() {
  std::lock_guard lock(consent_window().mutex);
  return consent_window().hwnd.has_value();
}

json auth_browser_state_json(const std::filesystem::path& proc) {
  std::uint64_t count = 0;
  std::string brand;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(proc, error), end; !error && entry != end; entry.increment(error)) {
    if (!all_digits(entry->path().filename().string())) continue;
    std::ifstream comm(entry->path() / "comm");
    if (!comm) continue;
    std::stringstream text;
    text << comm.rdbuf();
    const std::string name(base::trim(text.str()));
    if (!is_browser(name)) continue;
    if (count++ == 0) brand = name;
  }
  return json{{"browser_open", count > 0},
              {"foreground", false},
              {"count", count},
              {"titles", json::array()},
              {"brand", brand}};
}

void set_last_consent_hwnd(std::int64_t hwnd) {
  if (hwnd == 0) return;
  std::lock_guard lock(consent_window().mutex);
  consent_window().hwnd = hwnd;
}

bool signin_window_is_open() { return false; }

void close_last_consent_window() {
  {
    std::lock_guard lock(consent_window().mutex);
    consent_window().hwnd.reset();
  }
  const auto hooks = auth_live_hooks().get();
  hooks->narrate("Signed in \u2713: closed the sign-in window.");
  auth_live_set_inactive();
  base::spawn_task("auth-live-quiet", [hooks]() -> boost::asio::awaitable<void> {
    co_await base::sleep_for(hooks->input_quiet_after);
    hooks->note_synthetic_input();
  });
}

boost::asio::awaitable<json> uia_authorize_on_hwnd(std::int64_t, std::vector<std::string>, std::uint64_t) {
  co_return json{{"ok", false}, {"error", "windows only"}};
}

base::Slot<AuthLiveHooks>& auth_live_hooks() {
  static base::Slot<AuthLiveHooks> slot;
  return slot;
}

}  // namespace td::ai
