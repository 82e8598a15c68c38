#include "control/routes/route_families.h"

// Prompt injection into threads, answers to question cards and wiki issue notifications.

namespace td::control::routes {
namespace {

constexpr Feature kInjection{"ai", "Prompt injection"};

}  // namespace

void register_prompt_injection_routes(RouteTable& table) {
  using enum Method;
  add_rows(table, kInjection, {
      {Post, "/ai-threads/answer"},
      {Post, "/ai-threads/inject"},
      {Post, "/ai-threads/issue-inject"},
      {Get, "/ai-threads/issue-queue"},
      {Get, "/ai-threads/wiki-repos"},
  });
}

}  // namespace td::control::routes
