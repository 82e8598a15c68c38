#include "ai/jobs/pick_note.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/jobs/job_table.h"
#include "shell/app_shell.h"

namespace td::ai {
namespace {

constexpr int kPickToastMs = 3500;

}  // namespace

void ai_pick_note(const control::SharedApp& app, const std::string& job_id, const std::string& ai,
                  const std::string& picked_by) {
  ai_threads_job_patch(job_id, {{"state", "picked"}, {"type", ai}, {"picked_by", picked_by}, {"picked_ms", ai_now_ms()}});
  std::string message;
  if (picked_by == "default") {
    message = fmt::format("Sending to {} (your default)", ai_display_name(ai));
  } else if (picked_by == "user") {
    message = fmt::format("Sending to {}", ai_display_name(ai));
  }
  if (message.empty() || !app) return;
  app->emit("td-toast", {{"duration", kPickToastMs}, {"message", message}, {"type", "info"}});
}

}  // namespace td::ai
