#include "entry/codex_owners.h"

#include "ai/codex/codex_boot_repair.h"
#include "ai/codex/codex_runtime.h"
#include "ai/history/history_listing.h"
#include "ai/mirror/codex_parked_heal.h"
#include "base/clock.h"
#include "entry/census_owners.h"
#include "entry/extension_owners.h"
#include "entry/threads_owners.h"
#include "entry/webview_owners.h"

namespace td::entry {
namespace {

// Never destroyed: the task pool's threads may still be in one of them while the process ends.
ai::CodexRuntime& codex_runtime() {
  // The program has one Codex runtime; made on first use, never freed.
  static auto& runtime = *new ai::CodexRuntime({.clock = base::system_clock(), .scripts = program_session_scripts()});
  return runtime;
}

ai::CodexGateWatcher& codex_gate_watch() {
  // The program has one Codex gate watcher; made on first use, never freed.
  static auto& watch = *new ai::CodexGateWatcher({.clock = base::system_clock(),
                                                  .backend = ai::codex_backend(codex_runtime()),
                                                  .switches = recovery_switches(),
                                                  .scripts = program_session_scripts()});
  return watch;
}

ai::CodexRepair& codex_repair() {
  // The program has one Codex repair; made on first use, never freed. Its thread cache is the
  // program's one, which entry also hands the delivery; it reads Codex's history through its runner.
  static auto& repair = *new ai::CodexRepair({.clock = base::system_clock(), .cache = ai::process_thread_cache(),
                                              .backend = ai::codex_backend(codex_runtime()),
                                              .switches = recovery_switches(),
                                              .scripts = program_session_scripts(),
                                              .census = program_census_run(),
                                              .frames = program_frame_bus(),
                                              .extension = program_extension_client(),
                                              .new_tab = [](std::string kind) -> boost::asio::awaitable<nlohmann::json> {
                                                co_return ai::answer_of(co_await program_new_tab(std::move(kind)));
                                              },
                                              .resume = [](std::string kind, std::string id)
                                                  -> boost::asio::awaitable<nlohmann::json> {
                                                co_return ai::answer_of(co_await program_resume()(std::move(kind), std::move(id)));
                                              }});
  return repair;
}

}  // namespace

ai::RecoverySwitches& recovery_switches() {
  // The program has one set of recovery switches; made on first use, never freed.
  static auto& switches = *new ai::RecoverySwitches;
  return switches;
}

void install_codex_owners() {
  (void)codex_gate_watch();
  ai::codex_parked_heal_starter().install(std::function<void()>([] { codex_repair().start_parked_heal(); }));
}

std::function<void()> codex_gate_watch_start() {
  return [] { codex_gate_watch().spawn(); };
}

std::function<void()> codex_boot_repair_start() {
  return [] { codex_repair().spawn(); };
}

}  // namespace td::entry
