#pragma once

// Setting changes made outside the settings window, kept so that the window, which may run where
// page events do not arrive, can poll for them by sequence number. The editor state that answers
// the settings routes holds the program's record: its counter only grows, and only the newest
// changes are kept.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace td::ai {

inline constexpr std::size_t kKeptSettingChanges = 50;

struct SettingChange {
  std::uint64_t seq = 0;
  std::string key;
  nlohmann::json value;
};

struct SettingChangesSince {
  std::uint64_t seq = 0;                // the counter now
  std::vector<SettingChange> changes;  // those numbered above `since`, oldest first
};

class SettingChanges {
 public:
  SettingChanges() = default;
  SettingChanges(const SettingChanges&) = delete;
  SettingChanges& operator=(const SettingChanges&) = delete;

  // Numbers the change with the next sequence number and keeps it, dropping the oldest beyond 50.
  std::uint64_t record(std::string key, nlohmann::json value);
  SettingChangesSince since(std::uint64_t since) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t seq_ = 0;
  std::deque<SettingChange> changes_;
};

// `since=` of a query: the first "&"-separated pair that begins with it, read as an optional "+"
// and decimal digits that fit 64 bits; anything else gives 0.
std::uint64_t since_from_query(std::string_view query);


}  // namespace td::ai
