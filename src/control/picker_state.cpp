#include "control/picker_state.h"

#include <atomic>
#include <map>
#include <mutex>

#include "base/guarded.h"
#include "net/url_parts.h"

namespace td::control {
namespace {

struct Waiters {
  std::mutex mutex;
  std::map<std::string, base::Answer<nlohmann::json>, std::less<>> by_id;
};

Waiters& waiters() {
  // The program has one browser picker, so one table of its waiters.
  static Waiters w;
  return w;
}

using LastOpen = base::Guarded<std::optional<nlohmann::json>>;

LastOpen& last_open() {
  // The program has one browser picker, so one last open of it.
  static LastOpen l;
  return l;
}

}  // namespace

std::string next_open_id() {
  // Picker open ids must be unique across the whole process.
  static std::atomic<unsigned long long> counter{1};
  return "open-" + std::to_string(counter.fetch_add(1));
}

void add_picker_waiter(const std::string& open_id, base::Answer<nlohmann::json> waiter) {
  std::lock_guard lock(waiters().mutex);
  waiters().by_id.insert_or_assign(open_id, std::move(waiter));
}

std::optional<base::Answer<nlohmann::json>> take_picker_waiter(std::string_view open_id) {
  std::lock_guard lock(waiters().mutex);
  const auto it = waiters().by_id.find(open_id);
  if (it == waiters().by_id.end()) return std::nullopt;
  auto waiter = std::move(it->second);
  waiters().by_id.erase(it);
  return waiter;
}

std::string without_single_use_login(std::string_view url) {
  const auto parts = net::parse_url(url);
  if (!parts || !parts->path.starts_with("/auth/browser-session")) return std::string(url);
  return std::string(url.substr(0, url.find_first_of("?#")));
}

void set_picker_last_open(nlohmann::json record) {
  if (auto url = record.find("url"); url != record.end() && url->is_string()) {
    *url = without_single_use_login(url->get<std::string>());
  }
  std::lock_guard lock(last_open().mutex);
  last_open().value = std::move(record);
}

std::optional<nlohmann::json> picker_last_open() {
  std::lock_guard lock(last_open().mutex);
  return last_open().value;
}

}  // namespace td::control
