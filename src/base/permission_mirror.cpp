#include "base/permission_mirror.h"

#include <algorithm>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace td::base {
namespace {

struct Entry {
  nlohmann::json request;
  std::vector<CloserStop> closers;
  std::uint64_t stored = 0;  // insertion order
};

struct Mirror {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t next = 0;
};

Mirror& mirror() {
  // The program has one main page, so one mirror of the approval requests it shows.
  static Mirror table;
  return table;
}

}  // namespace

std::optional<MirrorEviction> permission_mirror_insert(const std::string& key, nlohmann::json request,
                                                       CloserStop stop) {
  Mirror& table = mirror();
  std::lock_guard lock(table.mutex);
  Entry& entry = table.entries[key];
  entry.request = std::move(request);
  if (stop) entry.closers.push_back(std::move(stop));
  entry.stored = table.next++;
  if (table.entries.size() <= kPermissionMirrorCap) return std::nullopt;
  auto oldest = table.entries.begin();
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    if (it->second.stored < oldest->second.stored) oldest = it;
  }
  for (const CloserStop& closer : oldest->second.closers) closer->store(true);
  MirrorEviction evicted{oldest->first, std::move(oldest->second.request)};
  table.entries.erase(oldest);
  return evicted;
}

bool permission_mirror_contains(const std::string& key) {
  Mirror& table = mirror();
  std::lock_guard lock(table.mutex);
  return table.entries.contains(key);
}

bool permission_mirror_remove(const std::string& key) {
  Mirror& table = mirror();
  std::lock_guard lock(table.mutex);
  return table.entries.erase(key) > 0;
}

std::vector<std::string> permission_mirror_take_all() {
  Mirror& table = mirror();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> keys;
  keys.reserve(table.entries.size());
  for (const auto& [key, entry] : table.entries) keys.push_back(key);
  table.entries.clear();
  return keys;
}

std::vector<nlohmann::json> permission_mirror_requests() {
  Mirror& table = mirror();
  std::vector<const Entry*> entries;
  std::lock_guard lock(table.mutex);
  entries.reserve(table.entries.size());
  for (const auto& [key, entry] : table.entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->stored < b->stored; });
  std::vector<nlohmann::json> requests;
  requests.reserve(entries.size());
  for (const Entry* entry : entries) requests.push_back(entry->request);
  return requests;
}

std::size_t permission_mirror_size() {
  Mirror& table = mirror();
  std::lock_guard lock(table.mutex);
  return table.entries.size();
}

}  // namespace td::base
