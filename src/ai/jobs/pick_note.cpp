#include "ai/jobs/pick_note.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/job_state/ai_labels.h"
#include "core/ai/job_state/job_table.h"

namespace td::ai {
namespace {

constexpr std::uint64_t kPickToastMs = 3500;

}  // namespace

void ai_pick_note(base::Guarded<JobTable>& jobs, const base::Clock& clock, const control::SharedApp& app, const std::string& job_id, const std::string& ai,
                  const std::string& picked_by) {
  ai_threads_job_patch(jobs, job_id, {{"state", "picked"}, {"type", ai}, {"picked_by", picked_by}, {"picked_ms", clock.unix_ms()}});
  std::string message;
  if (picked_by == "default") {
    message = fmt::format("Sending to {} (your default)", ai_label(ai));
  } else if (picked_by == "user") {
    message = fmt::format("Sending to {}", ai_label(ai));
  }
  if (message.empty()) return;
  ai_toast(app, message, "info", kPickToastMs);
}

}  // namespace td::ai
