#include "core/ai/setting_changes.h"

#include <charconv>
#include <deque>
#include <mutex>

namespace td::ai {
namespace {

struct Record {
  std::mutex mutex;
  std::uint64_t seq = 0;
  std::deque<SettingChange> changes;
};

Record& record() {
  static Record r;
  return r;
}

}  // namespace

std::uint64_t record_external_setting_change(std::string key, nlohmann::json value) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  ++r.seq;
  r.changes.push_back(SettingChange{r.seq, std::move(key), std::move(value)});
  while (r.changes.size() > kKeptSettingChanges) r.changes.pop_front();
  return r.seq;
}

SettingChangesSince external_setting_changes_since(std::uint64_t since) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  SettingChangesSince answer{r.seq, {}};
  for (const SettingChange& change : r.changes) {
    if (change.seq > since) answer.changes.push_back(change);
  }
  return answer;
}

std::uint64_t since_from_query(std::string_view query) {
  constexpr std::string_view kName = "since=";
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(kName)) {
      std::string_view digits = pair.substr(kName.size());
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.empty()) return 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return 0;
      }
      std::uint64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      return error == std::errc() && end == digits.data() + digits.size() ? value : 0;
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

void reset_external_setting_changes_for_tests() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.seq = 0;
  r.changes.clear();
}

}  // namespace td::ai
