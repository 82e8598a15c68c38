#include "control/routes/route_families.h"

// Prompt jobs: handing a prompt to an AI conversation and following its delivery.

namespace td::control::routes {
namespace {

constexpr Feature kPromptJobs{"ai", "Prompt delivery"};

}  // namespace

void register_prompt_job_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kPromptJobs, {
      {Post, "/ai-threads/run-prompt"},
      {Get, "/ai-threads/run-prompt/status"},
  });
}

}  // namespace td::control::routes
