/*
 * Keeps two kinds of memory: ids already looked at, held in memory only, and deliveries, mirrored
 * in a JSON file. The delivery methods take the record lock and load the file on first use, so
 * queries and marks work on what an earlier run left. A new delivery rewrites the whole file while
 * that lock is held. The seen ids have a lock of their own and do not wait for file access.
 */
#include "ai/wiki/wiki_delivered.h"

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/log.h"

namespace td::ai {

using nlohmann::json;

namespace {

// The unsigned case comes first because the library counts unsigned numbers as integers too, and a
// value above INT64_MAX would not fit. Fractions and numeric text give none, even 7.0.
std::optional<std::int64_t> integer_of(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

void WikiDelivered::load_locked() {
  if (loaded_) return;
  // Set before the read, so the file is tried once per object, whatever the outcome.
  loaded_ = true;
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
      // The file lists the oldest first and insertion keeps that order, so a list of 5,002 ids
      // loses its first two. Entries of the wrong type are skipped.
      if (const auto number = integer_of(id)) notifications_.insert(*number, kWikiDeliveredMax);
    }
  }
  if (const auto refs = file.value.find("discussions"); refs != file.value.end() && refs->is_array()) {
    for (const json& ref : *refs) {
      if (ref.is_string()) discussions_.insert(ref.get<std::string>(), kWikiDeliveredMax);
    }
  }
}

void WikiDelivered::write_locked() const {
  json document = {{"discussions", json::array()}, {"notifications", json::array()}};
  // Written from the ordered queue, not the hash set, so that age survives a restart and the bound
  // still drops the oldest.
  for (const auto& ref : discussions_.order) document["discussions"].push_back(ref);
  for (const auto id : notifications_.order) document["notifications"].push_back(id);
  const auto path = base::dirs_path(kWikiDeliveredFile);
  if (auto written = base::write_file_atomic(path, document.dump(-1, ' ', false, json::error_handler_t::replace));
      !written) {
    base::log("[ai-threads] wiki issues: could not write {}: {}", kWikiDeliveredFile, written.error());
  }
}

bool WikiDelivered::notif_seen_insert(std::int64_t id) {
  std::lock_guard guard(seen_lock_);
  return seen_.insert(id, kWikiSeenMax);
}

std::size_t WikiDelivered::notif_seen_size() {
  std::lock_guard guard(seen_lock_);
  return seen_.order.size();
}

bool WikiDelivered::notification_delivered(std::int64_t id) {
  std::lock_guard guard(record_lock_);
  load_locked();
  return notifications_.members.contains(id);
}

bool WikiDelivered::discussion_delivered(const std::string& ref) {
  std::lock_guard guard(record_lock_);
  load_locked();
  return discussions_.members.contains(ref);
}

void WikiDelivered::mark_delivered(const json& item) {
  if (!item.is_object()) return;
  std::lock_guard guard(record_lock_);
  load_locked();
  bool added = false;
  // An integer id takes precedence: an item with both id 7 and a reference records only 7. With a
  // missing or non-integer id, the reference is used.
  if (const auto id = item.find("notif_id"); id != item.end() && integer_of(*id)) {
    added = notifications_.insert(*integer_of(*id), kWikiDeliveredMax);
  } else if (const auto ref = item.find("ref"); ref != item.end() && ref->is_string()) {
    added = discussions_.insert(ref->get<std::string>(), kWikiDeliveredMax);
  }
  // A repeated delivery changes nothing, so it costs no file write.
  if (added) write_locked();
}

void WikiDelivered::load() {
  std::lock_guard guard(record_lock_);
  load_locked();
}

}  // namespace td::ai
