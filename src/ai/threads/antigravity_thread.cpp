#include <utility>

#include <fmt/format.h>

#include "core/ai/job_state/job_table.h"
#include "ai/jobs/run_prompt.h"
#include "ai/jobs/wait_for_hooks.h"
#include "ai/threads/antigravity.h"
#include "ai/threads/new_threads.h"
#include "base/json_read.h"
#include "base/tasks.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The panel state the extension reports (`panel`), empty when the call failed or named none.
std::string panel_state(const ExtensionClient& client, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto answer = antigravity_extension_post(client, port, "/ai/panel", json{{"type", "antigravity"}}, limit);
  if (!answer) return {};
  return base::json_text_or(json::parse(answer->body, nullptr, false), "panel", "");
}

// Each job runs on the pool while its caller waits, so the owner's client outlives it.
boost::asio::awaitable<std::expected<json, Refusal>> panel_request_on_pool(const ExtensionClient& client,
                                                                           std::chrono::milliseconds limit,
                                                                           std::uint16_t port, json body) {
  return base::post_blocking("antigravity thread", [&client, port, body = std::move(body), limit] {
    return extension_panel_request(client, port, body, limit);
  });
}
boost::asio::awaitable<std::string> panel_state_on_pool(const ExtensionClient& client, std::chrono::milliseconds limit,
                                                        std::uint16_t port) {
  return base::post_blocking("antigravity thread", [&client, port, limit] { return panel_state(client, port, limit); });
}
boost::asio::awaitable<std::uint16_t> port_on_pool(const ExtensionClient& client) {
  return base::post_blocking("antigravity thread", [&client] { return client.port(); });
}

// The new conversation in the side bar: the extension's answer, or the job's refusal carrying it.
boost::asio::awaitable<std::expected<json, Refusal>> open_in_sidebar(const ExtensionClient& client,
                                                                     std::chrono::milliseconds limit,
                                                                     std::uint16_t port) {
  const json sidebar_body{{"type", "antigravity"}, {"surface", "sidebar"}};
  json created = answer_of(co_await panel_request_on_pool(client, limit, port, sidebar_body));
  if (!base::json_true(created, "ok")) {
    co_return std::unexpected(Refusal{
        RefusalCode::new_thread_not_opened, "could not open Antigravity",
        json{{"note", "new_thread carries velk-vscode's answer. Is the Google Antigravity extension installed and "
                      "signed in? velk-vscode 1.1.29+ is needed."}},
        json{{"target", "new"}, {"type", "antigravity"}, {"new_thread", std::move(created)}}});
  }
  co_return created;
}

std::string surface_of(const json& inject, std::string fallback) {
  return base::json_text(inject, "surface").value_or(std::move(fallback));
}

// Parked for the hooks when sent, else finished with its word.
json finish(Delivery& delivery, const std::string& job, bool delivered, bool submit, json answer,
            const std::string& surface, bool intent) {
  if (delivered && submit) return ai_job_wait_for_hooks(delivery, job, "antigravity", json{{"surface", surface}}, answer, intent);
  return ai_job_done(delivery.jobs(), delivery.clock(), job, delivered ? "delivered" : "inject_failed", std::move(answer));
}

}  // namespace

boost::asio::awaitable<json> ai_threads_new_antigravity_thread(NewThreads& threads, std::string job, std::string prompt,
                                                              bool submit, bool intent) {
  const AntigravityOptions* timing = &threads.options().antigravity;
  base::Clock& clock = threads.clock();
  const ExtensionClient& extension = threads.delivery().extension();
  ai_threads_job_patch(threads.delivery().jobs(), job, {{"state", "opening"}, {"type", "antigravity"}, {"mode", "tab"}});
  const std::uint16_t port = co_await port_on_pool(extension);

  const bool live = co_await panel_state_on_pool(extension, timing->extension_request, port) == "live";
  if (live) {
    // Bodies are built before their co_await: g++ 12 cannot keep a braced list's array in the frame.
    const json reuse_body{{"type", "antigravity"}, {"surface", "tab"}};
    json reused = answer_of(co_await panel_request_on_pool(extension, timing->extension_request, port, reuse_body));
    if (base::json_true(reused, "ok")) {
      ai_threads_job_patch(threads.delivery().jobs(), job, {{"state", "tab_found"}, {"mode", "tab"}, {"type", "antigravity"}, {"reused_tab", true}});
      co_await clock.sleep_for(timing->reused_tab_settle);
      json inject = answer_of(co_await ai_threads_antigravity_deliver(threads, prompt, submit));
      const bool delivered = base::json_true(inject, "ok");
      const std::string surface = surface_of(inject, "tab");
      const std::string note = delivered ? "A new conversation in the Antigravity tab that was already open (the "
                                           "side bar keeps the previous one)."
                                         : "The Antigravity tab took no text; inject carries the frames' answers.";
      json answer{{"ok", delivered},
                  {"target", "new"},
                  {"type", "antigravity"},
                  {"surface", surface},
                  {"reused_tab", true},
                  {"inject", std::move(inject)},
                  {"new_thread", std::move(reused)},
                  {"_hints", {{"note", note}}}};
      co_return finish(threads.delivery(), job, delivered, submit, std::move(answer), surface, intent);
    }
  }

  std::expected<json, Refusal> opened = co_await open_in_sidebar(extension, timing->extension_request, port);
  if (!opened) co_return ai_job_done(threads.delivery().jobs(), threads.delivery().clock(), job, "open_failed", opened.error().answer());
  json created = std::move(*opened);
  ai_threads_job_patch(threads.delivery().jobs(), job, {{"state", "tab_found"}, {"mode", "tab"}, {"type", "antigravity"}});
  co_await clock.sleep_for(timing->sidebar_settle);
  json inject = answer_of(co_await ai_threads_antigravity_deliver(threads, prompt, submit));
  const bool delivered = base::json_true(inject, "ok");
  std::string surface = surface_of(inject, "sidebar");
  json move;
  if (delivered && surface != "tab") {
    co_await clock.sleep_for(timing->before_move);
    const json move_body{{"type", "antigravity"}, {"surface", "tab"}, {"start", false}};
    move = answer_of(co_await panel_request_on_pool(extension, timing->extension_request, port, move_body));
    if (base::json_true(move, "tab_seen")) surface = "tab";
  }
  const std::string note = delivered ? "Delivered into Antigravity: typed and sent in the side bar (that creates the "
                                       "conversation), then shown as an editor tab; surface says where it ended up."
                                     : "Antigravity opened but the prompt did not land; inject carries the frames' "
                                       "answers.";
  json answer{{"ok", delivered},
              {"target", "new"},
              {"type", "antigravity"},
              {"surface", surface},
              {"inject", std::move(inject)},
              {"new_thread", std::move(created)},
              {"move", std::move(move)},
              {"_hints", {{"note", note}}}};
  co_return finish(threads.delivery(), job, delivered, submit, std::move(answer), surface, intent);
}

boost::asio::awaitable<nlohmann::json> antigravity_thread_road(NewThreads& threads, RunPromptRequest request,
                                                               std::string) {
  co_return co_await ai_threads_new_antigravity_thread(threads, request.job, request.prompt, request.submit,
                                                       request.context.intent);
}

}  // namespace td::ai
