#include "ai/threads/extension_checks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ai/app_events.h"
#include "ai/pages/extension_client.h"
#include "ai/threads/new_threads.h"
#include "base/editor_coordination.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::uint64_t kExtensionsLimitMs = 2500;
constexpr std::uint64_t kProbeLimitSecs = 8;
constexpr std::string_view kGoneMarker = "TD-EXT-GONE";
constexpr std::string_view kPresentMarker = "TD-EXT-PRESENT";

// The page may be between loads; the wait after it still gives the editor its chance.
bool emit_reload_to_app(const AppEvents& pages, const json& payload) {
  return pages.emit("reload-vscode-iframe", payload);
}

}  // namespace

std::optional<std::string_view> ai_extension_id(std::string_view kind) {
  if (kind == "claude") return "anthropic.claude-code";
  if (kind == "codex") return "openai.chatgpt";
  if (kind == "kimi") return "moonshot-ai.kimi-code";
  return std::nullopt;
}

std::optional<std::string> gate_extension_folder_probe(std::string_view folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  if (folder.find_first_of("'\n\r") != std::string_view::npos) return std::nullopt;
  return fmt::format("test -d '{}' && echo {} || echo {}", folder, kPresentMarker, kGoneMarker);
}

std::optional<FolderVerdict> folder_verdict(std::string_view output, const std::string& folder) {
  if (output.find(kGoneMarker) != std::string_view::npos) return FolderVerdict{false, folder};
  if (output.find(kPresentMarker) != std::string_view::npos) return FolderVerdict{true, folder};
  return std::nullopt;
}

boost::asio::awaitable<std::optional<FolderVerdict>> ai_extension_folder_present(const ExtensionClient& extension,
                                                                                 workspace::EditorRoute route,
                                                                                 std::string extension_id) {
  // The id goes into the query unchanged: extension ids are publisher.name, nothing to encode.
  const std::string path = "/extensions?id=" + extension_id;
  const std::optional<json> answer = co_await extension.get_json(path, kExtensionsLimitMs);
  if (!answer) co_return std::nullopt;
  const std::optional<std::string> folder = base::json_text(*answer, "path");
  if (!folder) co_return std::nullopt;
  const std::optional<std::string> command = gate_extension_folder_probe(*folder);
  if (!command) co_return std::nullopt;
  auto run = [route = std::move(route), command = *command] {
    return workspace::route_outcome(route.run(command, kProbeLimitSecs));
  };
  const auto ran = co_await base::post_blocking("extension folder probe", std::move(run));
  if (!ran || !*ran) co_return std::nullopt;
  co_return folder_verdict(**ran, *folder);
}

boost::asio::awaitable<void> ai_heal_deleted_extension(NewThreads& threads, std::string kind) {
  const auto id_view = ai_extension_id(kind);
  if (!id_view) co_return;
  const std::string id(*id_view);
  // The editor is asked through the delivery's extension client, the workspace through the owner's
  // editor route.
  const ExtensionClient& extension = threads.delivery().extension();
  const workspace::EditorRoute& route = threads.editor_route();
  const auto first = co_await ai_extension_folder_present(extension, route, id);
  if (!first || first->present) co_return;

  const HealOptions& timing = threads.options().heal;
  base::Clock& clock = threads.clock();
  base::log(
      "[ai-threads] {} runs from {}, which is no longer on disk (replaced by an update); reloading the editor "
      "before opening the tab",
      id, first->folder);
  // Another reload less than the limit ago is already bringing the editor back: this request
  // waits for that one instead of asking again.
  if (base::vscode_reload_permitted(timing.reload_min_secs)) {
    const json payload = {{"reason", fmt::format("{} runs from a deleted folder", id)}};
    (void)emit_reload_to_app(threads.pages(), payload);
  }
  const auto start = clock.now();
  co_await clock.sleep_for(timing.first_wait);
  for (;;) {
    if (clock.now() - start >= timing.give_up) {
      base::log("[ai-threads] editor did not come back with {} on disk within 90s; opening the tab anyway", id);
      co_return;
    }
    const auto again = co_await ai_extension_folder_present(extension, route, id);
    if (again && again->present) {
      const auto back = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
      base::log("[ai-threads] editor back after ~{}s, running {} from {}", back.count(), id, again->folder);
      co_return;
    }
    co_await clock.sleep_for(timing.probe_gap);
  }
}

}  // namespace td::ai
