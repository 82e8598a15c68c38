#include "ai/wiki/composer_drafts.h"

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/dirs.h"
#include "base/json_file.h"
#include "base/text.h"

namespace td::ai {

using nlohmann::json;

void ai_threads_draft_put(const base::Clock& clock, const std::string& key, const std::string& text,
                          const std::string& title) {
  ai_threads_draft_put_at(key, text, title, clock.unix_ms());
}

void ai_threads_draft_put_at(const std::string& key, const std::string& text, const std::string& title,
                             std::uint64_t now_ms) {
  const auto path = base::dirs_path(kDraftsFileName);
  base::FileLock lock = base::lock_file(path);
  base::JsonFile file = base::read_json_file(path);
  json drafts = json::object();
  switch (file.state) {
    case base::JsonFile::State::ok:
      drafts = std::move(file.value);
      break;
    case base::JsonFile::State::missing:
      break;
    case base::JsonFile::State::malformed:
      // Earlier drafts give way to the new one, but the damaged file is kept for a look.
      if (!base::set_aside_bad_file(path, "ai-threads", file.error, "starting a fresh one")) return;
      break;
    case base::JsonFile::State::unreadable:
      // A file that exists but cannot be read is not written over with one entry.
      return;
  }

  if (drafts.is_object()) {
    if (!base::trim_white_space(text).empty()) {
      drafts[key] = json{{"saved_ms", now_ms}, {"text", text}, {"title", title}};
    } else {
      drafts.erase(key);
    }
    const std::uint64_t cutoff = now_ms > kDraftLifetimeMs ? now_ms - kDraftLifetimeMs : 0;
    std::vector<std::string> old;
    for (const auto& [entry_key, entry] : drafts.items()) {
      if (!entry.is_object()) continue;
      const auto saved = entry.find("saved_ms");
      if (saved == entry.end() || !saved->is_number_integer()) continue;
      if (saved->is_number_unsigned() ? saved->get<std::uint64_t>() < cutoff
                                      : (saved->get<std::int64_t>() >= 0 &&
                                         static_cast<std::uint64_t>(saved->get<std::int64_t>()) < cutoff)) {
        old.push_back(entry_key);
      }
    }
    for (const auto& entry_key : old) drafts.erase(entry_key);
  }

  // A failed write stays silent (drafts are stored as the user types); the next store tries again.
  (void)base::write_file_atomic(path, drafts.dump(-1, ' ', false, json::error_handler_t::replace), 0600);
}

}  // namespace td::ai
