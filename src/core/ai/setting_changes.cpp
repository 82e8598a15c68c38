#include "core/ai/setting_changes.h"

#include <charconv>

namespace td::ai {
std::uint64_t SettingChanges::record(std::string key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  ++seq_;
  changes_.push_back(SettingChange{seq_, std::move(key), std::move(value)});
  while (changes_.size() > kKeptSettingChanges) changes_.pop_front();
  return seq_;
}

SettingChangesSince SettingChanges::since(std::uint64_t since) const {
  std::lock_guard lock(mutex_);
  SettingChangesSince answer{seq_, {}};
  for (const SettingChange& change : changes_) {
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

}  // namespace td::ai
