#include "ai/threads/new_claude_tab.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ai/census/census.h"
#include "ai/claude/claude_panel.h"
#include "ai/tabs/group_placement.h"
#include "ai/tabs/tab_focus.h"
#include "ai/tabs/tab_locate.h"
#include "core/ai/thread_cache.h"
#include "core/ai/thread_settings.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"

namespace td::ai {

namespace {

using nlohmann::json;

// The first id of `after` that `before` lacks; with nothing before, the first id there is.
std::optional<std::string> first_unknown(const std::vector<std::string>& after, const std::vector<std::string>& before) {
  for (const auto& id : after) {
    if (std::find(before.begin(), before.end(), id) == before.end()) return id;
  }
  return std::nullopt;
}

// Up to `polls` censuses; the new tid when one showed. `after` keeps the last census's ids.
boost::asio::awaitable<std::optional<std::string>> watch(const NewThreads& threads, int polls,
                                                        std::chrono::milliseconds gap,
                                                        const std::vector<std::string>& before,
                                                        std::vector<std::string>& after) {
  for (int i = 0; i < polls; ++i) {
    co_await threads.clock().sleep_for(gap);
    after = census_thread_ids(co_await threads.census().run(CensusContext{}, CensusLimits{}));
    if (auto found = first_unknown(after, before)) co_return found;
  }
  co_return std::nullopt;
}

}  // namespace

std::vector<std::string> census_thread_ids(const json& census) {
  std::vector<std::string> ids;
  const json* groups = base::json_member(census, "groups");
  if (!groups || !groups->is_array()) return ids;
  for (const auto& group : *groups) {
    const json* threads = base::json_member(group, "threads");
    if (!threads || !threads->is_array()) continue;
    for (const auto& thread : *threads) {
      if (auto tid = base::json_text(thread, "tid")) ids.push_back(std::move(*tid));
    }
  }
  return ids;
}

boost::asio::awaitable<json> ai_threads_new_claude_impl(NewThreads& threads) {
  const NewClaudeOptions timing = threads.options().new_claude;
  const auto before = census_thread_ids(co_await threads.census().run(CensusContext{}, CensusLimits{}));
  const json settings = ai_threads_settings();
  const json* keep_setting = base::json_member(settings, "keep_new_threads_in_group");
  const bool keep = !(keep_setting && keep_setting->is_boolean() && !keep_setting->get<bool>());
  // The workbench is read and the new tab placed over the delivery's frame bus.
  const webview::FrameBus& frames = threads.delivery().frames();
  std::int64_t home = -1;
  if (keep) home = co_await ai_threads_home_group(frames, threads.census(), threads.delivery().thread_cache(),
                                                  threads.delivery().clock());
  const auto resources_before = co_await ai_threads_tab_resources(frames);

  // The panel's commands go to the editor extension the delivery's client reaches.
  const ExtensionClient& extension = threads.delivery().extension();
  const json result = answer_of(co_await claude_new_conversation(extension));
  std::vector<std::string> after;
  auto new_tid = co_await watch(threads, 6, timing.poll, before, after);
  // A census that grew by known ids only has opened something already; a second command would
  // open a second tab.
  if (!new_tid && after.size() <= before.size()) {
    co_await claude_open(extension);
    new_tid = co_await watch(threads, 4, timing.poll, before, after);
  }

  json placed = nullptr;
  bool focused = false;
  if (new_tid) {
    if (keep && home >= 0) {
      const auto now = co_await ai_threads_tab_resources(frames);
      const auto fresh = std::find_if(now.begin(), now.end(), [&resources_before](const std::string& resource) {
        return !resource.empty() &&
               std::find(resources_before.begin(), resources_before.end(), resource) == resources_before.end();
      });
      if (fresh != now.end()) {
        const json moved = co_await ai_threads_place_in_group(threads.clock(), frames, threads.delivery().extension(), *fresh, home,
                                                          timing.placement);
        base::log("[ai-threads] new claude (prompt path): placed {} into the human's group {} ({})", *fresh, home,
                  moved.dump());
        placed = json{{"group", home}, {"resource", *fresh}, {"result", moved}};
      }
    }
    const json focus = co_await ai_threads_focus(threads.delivery().clock(), threads.delivery().tab_actions(), threads.delivery().frames(), threads.delivery().extension(), *new_tid, "");
    focused = focus.is_object() && base::json_true(focus, "ok");
    const json fresh_census = co_await threads.census().run(CensusContext{}, CensusLimits{});
    if (fresh_census.is_object() && base::json_true(fresh_census, "ok")) ai_threads_cache_put(threads.delivery().thread_cache(), fresh_census, threads.delivery().clock());
  }

  const auto created = after.size() > before.size() ? after.size() - before.size() : 0;
  co_return json{{"ok", result.is_object() && base::json_true(result, "ok")},
                 {"type", "claude"},
                 {"new_tid", new_tid ? json(*new_tid) : json(nullptr)},
                 {"focused", focused},
                 {"placed", placed},
                 {"created", created},
                 {"result", result}};
}

}  // namespace td::ai
