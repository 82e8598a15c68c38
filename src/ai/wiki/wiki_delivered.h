#pragma once

// What the wiki issue monitor remembers across notifications and restarts:
// - the seen set: every notification id, and every discussion id as -1000000 - id (so the two id
//   spaces never meet), recorded once looked at; bounded, the oldest entry leaves first;
// - the delivered record, "ai-threads-wiki-delivered.json": the notification ids and discussion
//   references ("<repo>#<n>") delivered into a thread, the newest 5,000 of each, written whole at
//   each delivery and read back at start, so that a restart delivers nothing a second time even
//   when marking a notification read failed or a discussion is still open.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace td::ai {

inline constexpr const char* kWikiDeliveredFile = "ai-threads-wiki-delivered.json";
inline constexpr std::size_t kWikiDeliveredMax = 5000;
inline constexpr std::size_t kWikiSeenMax = 20000;

class WikiDelivered {
 public:
  // Records the id; true when it was not there yet.
  bool notif_seen_insert(std::int64_t id);
  std::size_t notif_seen_size();

  // Whether the notification or discussion was delivered (this run or an earlier one).
  bool notification_delivered(std::int64_t id);
  bool discussion_delivered(const std::string& ref);
  // Records a delivered queue item: its integer `notif_id`, else its `ref` text.
  void mark_delivered(const nlohmann::json& item);
  // Reads the delivered record from its file when this object has not yet done so.
  void load();

 private:
  // Insertion-ordered set with a bound: the oldest entry leaves first.
  template <class Value>
  struct BoundedSet {
    std::deque<Value> order;
    std::unordered_set<Value> members;

    bool insert(Value value, std::size_t max) {
      if (!members.insert(value).second) return false;
      order.push_back(std::move(value));
      while (order.size() > max) {
        members.erase(order.front());
        order.pop_front();
      }
      return true;
    }
  };

  // With record_lock_ held.
  void load_locked();
  void write_locked() const;

  std::mutex seen_lock_;
  BoundedSet<std::int64_t> seen_;
  std::mutex record_lock_;
  bool loaded_ = false;
  BoundedSet<std::int64_t> notifications_;
  BoundedSet<std::string> discussions_;
};

}  // namespace td::ai
