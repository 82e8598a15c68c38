#include "ai/wiki/wiki_delivered.h"

#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"

namespace td::ai {

using nlohmann::json;

namespace {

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
  void clear() {
    order.clear();
    members.clear();
  }
};

struct SeenSet {
  std::mutex lock;
  BoundedSet<std::int64_t> ids;
};

SeenSet& seen() {
  static SeenSet set;
  return set;
}

struct Delivered {
  std::mutex lock;
  bool loaded = false;
  BoundedSet<std::int64_t> notifications;
  BoundedSet<std::string> discussions;
};

Delivered& delivered() {
  static Delivered record;
  return record;
}

std::optional<std::int64_t> integer_of(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// With the record's lock held.
void load_locked(Delivered& record) {
  if (record.loaded) return;
  record.loaded = true;
  const auto path = base::dirs_path(kWikiDeliveredFile);
  base::FileLock file_lock = base::lock_file(path);
  base::JsonFile file = base::read_json_file(path);
  if (file.state == base::JsonFile::State::malformed ||
      (file.state == base::JsonFile::State::ok && !file.value.is_object())) {
    (void)base::set_aside_bad_file(path, "ai-threads", file.error.empty() ? "not an object" : file.error,
                                   "starting a fresh one");
    return;
  }
  if (file.state == base::JsonFile::State::unreadable) {
    base::log("[ai-threads] wiki issues: could not read {}: {}", kWikiDeliveredFile, file.error);
    return;
  }
  if (file.state != base::JsonFile::State::ok) return;
  if (const auto ids = file.value.find("notifications"); ids != file.value.end() && ids->is_array()) {
    for (const json& id : *ids) {
      if (const auto number = integer_of(id)) record.notifications.insert(*number, kWikiDeliveredMax);
    }
  }
  if (const auto refs = file.value.find("discussions"); refs != file.value.end() && refs->is_array()) {
    for (const json& ref : *refs) {
      if (ref.is_string()) record.discussions.insert(ref.get<std::string>(), kWikiDeliveredMax);
    }
  }
}

void write_locked(const Delivered& record) {
  json document = {{"discussions", json::array()}, {"notifications", json::array()}};
  for (const auto& ref : record.discussions.order) document["discussions"].push_back(ref);
  for (const auto id : record.notifications.order) document["notifications"].push_back(id);
  const auto path = base::dirs_path(kWikiDeliveredFile);
  if (auto written = base::write_file_atomic(path, document.dump(-1, ' ', false, json::error_handler_t::replace));
      !written) {
    base::log("[ai-threads] wiki issues: could not write {}: {}", kWikiDeliveredFile, written.error());
  }
}

}  // namespace

bool ai_threads_notif_seen_insert(std::int64_t id) {
  auto& set = seen();
  std::lock_guard guard(set.lock);
  return set.ids.insert(id, kWikiSeenMax);
}

std::size_t ai_threads_notif_seen_size() {
  auto& set = seen();
  std::lock_guard guard(set.lock);
  return set.ids.order.size();
}

bool ai_threads_wiki_notification_delivered(std::int64_t id) {
  auto& record = delivered();
  std::lock_guard guard(record.lock);
  load_locked(record);
  return record.notifications.members.contains(id);
}

bool ai_threads_wiki_discussion_delivered(const std::string& ref) {
  auto& record = delivered();
  std::lock_guard guard(record.lock);
  load_locked(record);
  return record.discussions.members.contains(ref);
}

void ai_threads_wiki_mark_delivered(const json& item) {
  if (!item.is_object()) return;
  auto& record = delivered();
  std::lock_guard guard(record.lock);
  load_locked(record);
  bool added = false;
  if (const auto id = item.find("notif_id"); id != item.end() && integer_of(*id)) {
    added = record.notifications.insert(*integer_of(*id), kWikiDeliveredMax);
  } else if (const auto ref = item.find("ref"); ref != item.end() && ref->is_string()) {
    added = record.discussions.insert(ref->get<std::string>(), kWikiDeliveredMax);
  }
  if (added) write_locked(record);
}

void ai_threads_wiki_delivered_load() {
  auto& record = delivered();
  std::lock_guard guard(record.lock);
  load_locked(record);
}

void reset_wiki_delivered_for_tests() {
  {
    auto& set = seen();
    std::lock_guard guard(set.lock);
    set.ids.clear();
  }
  auto& record = delivered();
  std::lock_guard guard(record.lock);
  record.loaded = false;
  record.notifications.clear();
  record.discussions.clear();
}

}  // namespace td::ai
