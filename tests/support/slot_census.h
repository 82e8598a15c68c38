#pragma once

// The census of a test whose editor is whatever its fixture put in the process's slots (the frame
// bus and the session-script runner): the parts are asked for each time the census runs, so an
// owner made before the fixture installs its frames or runner still reaches them. The rest is the
// process's: the extension settings' client, the thread cache, the census memory, the ports, the
// configuration folder's stored names and the process's shared stores. The chat boxes' frames it
// finds go to a store the caller hands, or to one of the census's own.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/census/census_refresh.h"
#include "ai/pages/chat_contexts.h"
#include "ai/pages/extension_client.h"
#include "ai/sessions/workspace_scripts.h"
#include "base/clock.h"
#include "base/dirs.h"
#include "base/port_config.h"
#include "core/ai/thread_cache.h"
#include "webview/eval/frame_eval.h"
#include "support/installed_frame_bus.h"
#include "ai/installed_session_scripts.h"
#include "support/process_extension_client.h"

namespace td::test {

inline ai::CensusParts slot_census_parts(ai::CtxRoutes& routes, base::Clock& clock = base::system_clock()) {
  return {.clock = clock,
          .frames = *td::test::frame_bus_slot().get(),
          .scripts = *ai::testing::session_script_slot().get(),
          .extension = ai::process_extension_client(),
          .cache = ai::process_thread_cache(),
          .memory = ai::process_census_memory(),
          .ports = base::get_runtime_ports(),
          .files = {base::config_dir()},
          .activity = ai::process_thread_activity(),
          .shared = ai::process_shared_stores(),
          .kimi_sids = ai::process_kimi_sids(),
          .wiki = ai::process_wiki_thread_stores(),
          .staged = ai::process_staged_labels(),
          .disk_sessions = ai::process_disk_sessions(),
          .roster = ai::process_mention_roster(),
          .codex_seeded = ai::process_codex_keybinding_seeded(),
          .ctx_routes = routes,
          .power = ai::process_ai_threads_switch()};
}

// The program's census on those parts, on the machine's clock, recording into `routes`.
inline boost::asio::awaitable<nlohmann::json> slot_census(
    ai::CensusContext context, ai::CensusLimits limits = {},
    std::shared_ptr<ai::CtxRoutes> routes = std::make_shared<ai::CtxRoutes>()) {
  co_return co_await ai::program_census(slot_census_parts(*routes), context, limits);
}

// The same as an owner is handed it: a test that types through a delivery hands the delivery's
// store, so the typing finds the frames its census found.
inline ai::CensusRun slot_census_run(std::shared_ptr<ai::CtxRoutes> routes = std::make_shared<ai::CtxRoutes>()) {
  return ai::CensusRun{.run = [routes](ai::CensusContext context, ai::CensusLimits limits) {
    return slot_census(context, limits, routes);
  }};
}
inline ai::CensusRefreshSource slot_census_refresh(std::shared_ptr<ai::CtxRoutes> routes = std::make_shared<ai::CtxRoutes>()) {
  return ai::census_refresh_of(slot_census_run(std::move(routes)), ai::process_thread_cache());
}

}  // namespace td::test
