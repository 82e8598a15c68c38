#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/thread_stores.h"

// The name and tags a caller gave a new thread, kept on its prompt job (`stage_name`,
// `stage_tags`) until the job's own conversation is known: each change of the job decides whether
// they are written now, wait, or are given up; they are written at most once per job.

namespace td::ai {

// What is due to be written, handed from under the job table's lock to the writer outside it.
struct DueLabel {
  std::string key;  // "<ai kind>:<session id>"
  std::string name;  // trimmed; may be empty
  std::vector<std::string> tags;
};

// The due check, on the job under the table's lock: may set `label_applied` or `label_dropped`
// and remove the staged members.
std::optional<DueLabel> job_label_due(nlohmann::json& job);
// Stores the name and tags under the conversation's key in `files`' folder; call it after
// releasing the table.
void job_label_write(const ThreadStoreFiles& files, const std::optional<DueLabel>& due);

}  // namespace td::ai
