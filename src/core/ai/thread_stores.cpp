/*
 * Keeps small JSON files of per-thread data, plus an in-memory map of activity words. Getters read
 * a file without taking its lock and turn whatever goes wrong into an empty object. Setters take
 * the path's lock, load the value, change it in memory and write the whole file back, returning
 * the resulting value along with the outcome of the write. The activity map touches no file; its
 * own mutex guards it.
 */
#include "core/ai/thread_stores.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/text.h"
#include "base/utf8.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kNamesFile = "ai-threads-names.json";
constexpr std::string_view kTagsFile = "ai-threads-tags.json";
constexpr std::string_view kRepoLinksFile = "ai-threads-repo-links.json";
constexpr std::size_t kTagBytesMax = 64;

json read_store(const std::filesystem::path& path) {
  base::JsonFile file = base::read_json_file(path);
  if (file.state != base::JsonFile::State::ok) return json::object();
  return std::move(file.value);
}

// The file's value for a setter, with the path's lock held: a damaged file is kept aside so the
// fresh one loses nothing for good; a file that exists but cannot be read is not written over.
std::expected<json, std::string> load_for_change(const std::filesystem::path& path) {
  // Unlike read_store, this tells the failures apart, because its result is going to be written
  // back: only a missing file, or a damaged one already set aside, may count as empty.
  base::JsonFile file = base::read_json_file(path);
  switch (file.state) {
    case base::JsonFile::State::ok:
      return std::move(file.value);
    case base::JsonFile::State::missing:
      return json::object();
    case base::JsonFile::State::malformed:
      // When the damaged file cannot be set aside, the error goes back to the setter, which
      // returns before write_store.
      if (auto kept = base::set_aside_bad_file(path, "ai-threads", file.error, "starting a fresh one"); !kept) {
        return std::unexpected(kept.error());
      }
      return json::object();
    case base::JsonFile::State::unreadable:
      break;
  }
  return std::unexpected(file.error);
}

std::expected<void, std::string> write_store(const std::filesystem::path& path, const json& value) {
  // Compact output, readable and writable by the owner only; bytes that are not UTF-8 become
  // U+FFFD instead of making dump throw.
  return base::write_file_atomic(path, value.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
}

std::string trimmed(std::string_view text) { return std::string(base::trim_white_space(text)); }

// The file `name` in the folder, each missing folder made owner-only first: what base::dirs_path
// does for the configuration folder, so a setter handed that folder writes exactly as before.
std::filesystem::path file_for_change(const ThreadStoreFiles& files, std::string_view name) {
  std::vector<std::filesystem::path> missing;
  // Climbs from the folder to the nearest ancestor that exists. With only /a present, /a/b/c
  // collects /a/b/c and then /a/b; the reversed loop below makes /a/b first, since mkdir creates
  // one level at a time.
  for (std::filesystem::path dir = files.folder; !dir.empty(); dir = dir.parent_path()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) break;
    missing.push_back(dir);
    // The root is its own parent, so without this stop a failing stat there would loop forever.
    if (dir.parent_path() == dir) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  return files.folder / name;
}

ThreadStoreFiles program_files() { return {base::config_dir()}; }

}  // namespace

base::Guarded<ThreadActivityMap>& process_thread_activity() {
  // Process-wide: each thread's activity word, set by the hook and the page events and read by every answer.
  static base::Guarded<ThreadActivityMap> map;
  return map;
}

json ai_threads_names(const ThreadStoreFiles& files) { return read_store(files.folder / kNamesFile); }
json ai_threads_tags(const ThreadStoreFiles& files) { return read_store(files.folder / kTagsFile); }
json ai_threads_repo_links(const ThreadStoreFiles& files) { return read_store(files.folder / kRepoLinksFile); }
json ai_threads_drafts(const ThreadStoreFiles& files) { return read_store(files.folder / kDraftsFileName); }

json ai_threads_names() { return read_store(base::dirs_path(kNamesFile)); }
json ai_threads_tags() { return read_store(base::dirs_path(kTagsFile)); }
json ai_threads_repo_links() { return read_store(base::dirs_path(kRepoLinksFile)); }
json ai_threads_drafts() { return read_store(base::dirs_path(kDraftsFileName)); }

NamesSave ai_threads_name_set(const std::string& key, const std::optional<std::string>& name) {
  return ai_threads_name_set(program_files(), key, name);
}

NamesSave ai_threads_name_set(const ThreadStoreFiles& files, const std::string& key,
                              const std::optional<std::string>& name) {
  const auto path = file_for_change(files, kNamesFile);
  // Taken before the load and held until return, so the value being changed cannot be replaced by
  // another setter using this lock.
  base::FileLock lock = base::lock_file(path);
  auto loaded = load_for_change(path);
  if (!loaded) return {ai_threads_names(files), std::unexpected(loaded.error())};
  json names = std::move(*loaded);
  if (names.is_object()) {
    const std::string clean = name ? trimmed(*name) : std::string();
    // No name and a blank name both end here; erasing a key that is not there does nothing.
    if (clean.empty()) {
      names.erase(key);
    } else {
      names[key] = clean;
    }
  }
  NamesSave save{names, {}};
  save.written = write_store(path, names);
  return save;
}

TagsSave ai_threads_tags_set(const std::string& key, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  return ai_threads_tags_set(program_files(), key, add, remove);
}

TagsSave ai_threads_tags_set(const ThreadStoreFiles& files, const std::string& key, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  const auto path = file_for_change(files, kTagsFile);
  base::FileLock lock = base::lock_file(path);
  auto loaded = load_for_change(path);
  TagsSave save;
  if (!loaded) {
    // Nothing is changed on this path: the caller gets the tags as a plain read shows them, with
    // the load error beside them.
    const json tags = ai_threads_tags(files);
    if (tags.is_object() && tags.contains(key) && tags[key].is_array()) {
      for (const json& tag : tags[key]) {
        if (tag.is_string()) save.tags.push_back(tag.get<std::string>());
      }
    }
    save.written = std::unexpected(loaded.error());
    return save;
  }
  json tags = std::move(*loaded);
  std::vector<std::string>& list = save.tags;
  if (tags.is_object() && tags.contains(key) && tags[key].is_array()) {
    for (const json& tag : tags[key]) {
      if (tag.is_string()) list.push_back(tag.get<std::string>());
    }
  }
  for (const std::string& raw : add) {
    std::string tag = trimmed(raw);
    // The limit counts bytes after trimming, not characters: 32 two-byte letters make 64 and pass,
    // 33 make 66 and are skipped.
    if (tag.empty() || tag.size() > kTagBytesMax) continue;
    if (std::ranges::find(list, tag) != list.end()) continue;
    list.push_back(std::move(tag));
  }
  // Removal runs after adding, so a tag named in both lists ends up absent: ["a"] with " b " and
  // "a" added and "b" removed gives ["a"] again.
  for (const std::string& raw : remove) {
    const std::string tag = trimmed(raw);
    std::erase(list, tag);
  }
  if (tags.is_object()) {
    if (list.empty()) {
      tags.erase(key);
    } else {
      tags[key] = list;
    }
  }
  save.written = write_store(path, tags);
  return save;
}

RepoLinkSave ai_threads_repo_link_set(const std::string& key, const std::optional<std::string>& repo) {
  const auto path = base::dirs_path(kRepoLinksFile);
  base::FileLock lock = base::lock_file(path);
  auto loaded = load_for_change(path);
  if (!loaded) return {ai_threads_repo_links(), std::nullopt, std::unexpected(loaded.error())};
  json links = std::move(*loaded);
  RepoLinkSave save;
  if (links.is_object()) {
    const std::string clean = repo ? trimmed(*repo) : std::string();
    if (clean.empty()) {
      links.erase(key);
    } else {
      // The object's keys are in ascending order, so the last one taken away is the greatest.
      std::vector<std::string> holders;
      // Keys are gathered first and erased afterwards, because erasing an element inside this loop
      // would invalidate the iterator it stands on.
      for (const auto& [other, value] : links.items()) {
        if (other != key && value.is_string() && value.get_ref<const std::string&>() == clean) holders.push_back(other);
      }
      for (const std::string& other : holders) {
        links.erase(other);
        // Each holder loses its link, but only the last is reported: if "claude:1" and "codex:2"
        // both hold the repository, linking "kimi:3" to it erases both and reports "codex:2".
        save.replaced = other;
      }
      links[key] = clean;
    }
  }
  save.links = links;
  save.written = write_store(path, links);
  return save;
}

void ai_threads_activity_set(const base::Clock& clock, const std::string& key, const std::string& activity) {
  const std::uint64_t now = clock.unix_ms();
  base::Guarded<ThreadActivityMap>& guarded = process_thread_activity();
  std::lock_guard guard(guarded.mutex);
  ThreadActivityMap& map = guarded.value;
  // A key set again is taken out and re-added at the back, so it counts as the newest. The list
  // node goes first, while the entry holding its iterator still exists.
  if (auto found = map.entries.find(key); found != map.entries.end()) {
    map.order.erase(found->second.at);
    map.entries.erase(found);
  }
  map.order.push_back(key);
  // Points at the node just pushed. List iterators stay valid while other nodes come and go, so
  // the stored position can be used for a later erase.
  map.entries.emplace(key, ThreadActivityMap::Entry{{activity, now}, std::prev(map.order.end())});
  // Setting a 2001st distinct key drops the front one. The map entry is erased first because the
  // list's front supplies its key.
  while (map.entries.size() > kActivityKeysMax) {
    map.entries.erase(map.order.front());
    map.order.pop_front();
  }
}

std::map<std::string, ThreadActivity> ai_threads_activity() { return ai_threads_activity(process_thread_activity()); }

std::map<std::string, ThreadActivity> ai_threads_activity(base::Guarded<ThreadActivityMap>& guarded) {
  std::lock_guard guard(guarded.mutex);
  ThreadActivityMap& map = guarded.value;
  std::map<std::string, ThreadActivity> copy;
  for (const auto& [key, entry] : map.entries) copy.emplace(key, entry.value);
  return copy;
}

std::string ai_threads_urldecode(std::string_view text) {
  // A "+" that a "%2B" spelled stays a "+": only the literal ones become spaces.
  std::string spaced(text);
  std::ranges::replace(spaced, '+', ' ');
  // Decoding comes before the UTF-8 check because one character may span several escapes: "%C3%A9"
  // is valid only once both bytes are joined. As a whole, "a+b%2Bc" gives "a b+c".
  return base::utf8_lossy(base::percent_decode(spaced));
}

std::optional<std::pair<std::string, std::string>> repo_creation_record(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto sid = record.find("session_id");
  const auto repo = record.find("repo");
  // Both iterators are compared with end() before they are dereferenced.
  if (sid == record.end() || repo == record.end() || !sid->is_string() || !repo->is_string()) return std::nullopt;
  return std::pair{sid->get<std::string>(), repo->get<std::string>()};
}

}  // namespace td::ai
