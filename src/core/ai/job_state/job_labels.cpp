/*
 * Decides when the name and tags staged on a job are due, and stores them under the conversation's
 * key. The decision edits the row while the table is held and removes the staged members as it
 * hands them over, so a later call finds nothing left to write. The store step works from that
 * returned value alone and does nothing when it is empty.
 */
#include "core/ai/job_state/job_labels.h"

#include <variant>

#include "core/ai/job_state/job_table.h"
#include "core/ai/sid_lookup.h"
#include "core/ai/staged_labels.h"
#include "core/ai/thread_stores.h"
#include "base/debug_form.h"
#include "base/log.h"
#include "base/text.h"

namespace td::ai {
namespace {

using nlohmann::json;

}  // namespace

std::optional<DueLabel> job_label_due(json& job) {
  if (!job.is_object()) return std::nullopt;
  const std::string name(base::trim(row_text(job, "stage_name")));
  std::vector<std::string> tags;
  if (const auto it = job.find("stage_tags"); it != job.end() && it->is_array()) {
    for (const json& tag : *it) {
      if (tag.is_string()) tags.push_back(tag.get<std::string>());
    }
  }
  if (name.empty() && tags.empty()) return std::nullopt;
  const std::string state = row_text(job, "state");
  std::optional<std::string> sid;
  if (const auto it = job.find("sid"); it != job.end() && it->is_string()) sid = it->get<std::string>();
  const LabelStep step = gate_job_label_step(state, sid);
  // The staged members stay on the row, so the next change of the job asks again.
  if (std::holds_alternative<LabelStep::Wait>(step.step)) return std::nullopt;
  // Removed for a write and a give-up alike, which is what limits a job to one attempt.
  job.erase("stage_name");
  job.erase("stage_tags");
  if (const auto* give_up = std::get_if<LabelStep::GiveUp>(&step.step)) {
    job["label_dropped"] = give_up->reason;
    const std::string id = row_text(job, "job");
    base::log("[ai-threads] job {}: name '{}' / tags {} dropped ({}): {}", id.empty() ? "?" : id, name,
              base::debug_form(tags), state, give_up->reason);
    return std::nullopt;
  }
  const auto& write = std::get<LabelStep::Write>(step.step);
  std::string type = row_text(job, "type");
  if (type.empty()) type = "claude";
  // Type "codex" with sid "abc" gives "codex:abc"; without a type it is "claude:abc".
  DueLabel due{type + ":" + write.sid, name, tags};
  job["label_applied"] = {{"key", due.key}, {"name", name.empty() ? json() : json(name)}, {"tags", tags}};
  return due;
}

void job_label_write(const ThreadStoreFiles& files, const std::optional<DueLabel>& due) {
  if (!due) return;
  if (!due->name.empty()) {
    ai_threads_name_set(files, due->key, due->name);
    base::log("[ai-threads] run-prompt name '{}' attached to its own conversation {}", due->name, due->key);
  }
  // Name and tags are stored independently, as either may be empty.
  if (!due->tags.empty()) {
    const TagsSave save = ai_threads_tags_set(files, due->key, due->tags, {});
    base::log("[ai-threads] run-prompt tag(s) {} attached to its own conversation {}", base::debug_form(save.tags),
              due->key);
  }
}

}  // namespace td::ai
