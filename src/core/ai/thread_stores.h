#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/guarded.h"

// What the user or an agent attached to an AI thread, keyed by its thread key "<type>:<sid>" so
// that it follows the conversation rather than the tab: names, tags and repository links (files
// in the configuration folder, written here), saved drafts (written by the draft writer, read
// here) and the latest activity word (memory only, keyed by the bare session id that the hook and
// the page events report). Keys are taken as they are: never parsed, trimmed or lowered.
//
// Each file has its own lock for the whole read-change-write, and is replaced in one step, so
// two setters never lose each other's change. A damaged file is kept aside as "<name>.bad"
// before a setter starts it afresh, and a write that fails is reported to the caller.

namespace td::ai {

// Where the files are: the configuration folder, which entry hands the program's
// (base::config_dir()) and a test a folder of its own.
struct ThreadStoreFiles {
  std::filesystem::path folder;
};

// The files' JSON values: an empty object when the file is missing, unreadable or not JSON;
// otherwise whatever the file holds (an array stays an array).
nlohmann::json ai_threads_names(const ThreadStoreFiles& files);
nlohmann::json ai_threads_tags(const ThreadStoreFiles& files);
nlohmann::json ai_threads_repo_links(const ThreadStoreFiles& files);
nlohmann::json ai_threads_drafts(const ThreadStoreFiles& files);
// The same in the process's configuration folder (base::dirs_path), for the routes not handed one.
nlohmann::json ai_threads_names();
nlohmann::json ai_threads_tags();
nlohmann::json ai_threads_repo_links();
nlohmann::json ai_threads_drafts();
// The drafts' file, which the draft writer (ai/wiki/composer_drafts.h) keeps.
inline constexpr const char* kDraftsFileName = "ai-thread-drafts.json";

// The names after the change. An object gets key -> the name trimmed of white space, or loses
// the key when no name (or only white space) is given; any other value is written back as it is.
struct NamesSave {
  nlohmann::json names;
  std::expected<void, std::string> written;
};
NamesSave ai_threads_name_set(const std::string& key, const std::optional<std::string>& name);
// The same in `files`' folder (made first, owner-only, as the configuration folder is).
NamesSave ai_threads_name_set(const ThreadStoreFiles& files, const std::string& key,
                              const std::optional<std::string>& name);

// The key's tag list after the change: each added tag trimmed, skipped when empty, over 64 bytes
// or already there; then every tag equal to a trimmed removed one taken out. An empty list
// removes the key.
struct TagsSave {
  std::vector<std::string> tags;
  std::expected<void, std::string> written;
};
TagsSave ai_threads_tags_set(const std::string& key, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove);
// The same in `files`' folder (made first, owner-only, as the configuration folder is).
TagsSave ai_threads_tags_set(const ThreadStoreFiles& files, const std::string& key, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove);

// The links after the change and the key that lost the repository (a repository is linked to
// one thread at a time). No repository, or only white space, clears the key's link.
struct RepoLinkSave {
  nlohmann::json links;
  std::optional<std::string> replaced;
  std::expected<void, std::string> written;
};
RepoLinkSave ai_threads_repo_link_set(const std::string& key, const std::optional<std::string>& repo);

// The latest activity word of a thread ("busy", "attention", "idle") and when it was set.
struct ThreadActivity {
  std::string activity;
  std::uint64_t set_ms = 0;
};
// At most this many keys are kept; the one set longest ago goes first. The hook and the page
// events add a key per session for the whole run.
inline constexpr std::size_t kActivityKeysMax = 2000;
// Its time is read from `clock`.
void ai_threads_activity_set(const base::Clock& clock, const std::string& key, const std::string& activity);
std::map<std::string, ThreadActivity> ai_threads_activity();
// The activity map itself: the keys in the order they were set, least recently first.
struct ThreadActivityMap {
  std::list<std::string> order;
  struct Entry {
    ThreadActivity value;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Entry> entries;
};
// Where the process keeps its one map, which the two functions above read and change.
base::Guarded<ThreadActivityMap>& process_thread_activity();
// A copy of `map`'s words by key, for an owner handed the map.
std::map<std::string, ThreadActivity> ai_threads_activity(base::Guarded<ThreadActivityMap>& map);

// A query value decoded: "%XX" to its byte ("%" without two hex digits after it stays), "+" to a
// space; bytes that are not UTF-8 become U+FFFD.
std::string ai_threads_urldecode(std::string_view text);

// One record of the repository-creation scan as (session id, repository), when both are texts.
std::optional<std::pair<std::string, std::string>> repo_creation_record(const nlohmann::json& record);

}  // namespace td::ai
