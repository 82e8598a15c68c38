#include "ai/jobs/live_checks.h"

#include <string_view>

#include "ai/inject/chat_box.h"
#include "ai/jobs/scripts.h"
#include "core/ai/thread_cache.h"
#include "base/text.h"
#include "shell/script_call.h"

namespace td::ai {
namespace {

using nlohmann::json;

// The script's answer in the chat view: through the frame bus in the one frame whose address
// carries the view's id and that shows a conversation.
boost::asio::awaitable<std::optional<std::string>> eval_in_chat_view(const webview::FrameBus& bus,
                                                                     CtxRoutes& routes, webview::GateContext gate,
                                                                     std::string webview_id, std::string script) {
  // The id goes in as the wrapper's argument; the script, our own, as the body of its reader.
  std::string tagged(base::trim(chat_view_tagged_script_source()));
  tagged += "(" + shell::script_literal({{"id", webview_id}}) + ", function () { return (\n" + script + "\n); })";
  const std::optional<json> answer = co_await ai_threads_eval_targeted(bus, routes, gate, webview_id, tagged, "td_live");
  if (!answer || !answer->contains("conv") || !(*answer)["conv"].is_string()) co_return std::nullopt;
  co_return (*answer)["conv"].get<std::string>();
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A view answers either the bare id or, through some paths, the id as a JSON string literal.
std::string shown_id(std::string_view raw) {
  std::string_view text = base::trim(raw);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// The web view of the first thread (groups, then threads, in order) whose tid is exactly `tid`.
std::optional<std::string> webview_of(const json& census, const std::string& tid) {
  const auto groups = census.is_object() ? census.find("groups") : census.end();
  if (!census.is_object() || groups == census.end() || !groups->is_array()) return std::nullopt;
  for (const json& group : *groups) {
    if (!group.is_object()) continue;
    const auto threads = group.find("threads");
    if (threads == group.end() || !threads->is_array()) continue;
    for (const json& thread : *threads) {
      if (!thread.is_object()) continue;
      const auto id = thread.find("tid");
      if (id == thread.end() || !id->is_string() || id->get_ref<const std::string&>() != tid) continue;
      const auto dom = thread.find("dom");
      if (dom == thread.end() || !dom->is_object()) return std::nullopt;
      const auto view = dom->find("webview_id");
      if (view == dom->end() || !view->is_string()) return std::nullopt;
      return view->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

// The text is scripts/live_conversation.js.
const char* const kLiveConversationScript = live_conversation_script_source().data();

boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch(const webview::FrameBus& bus,
                                                                                CtxRoutes& routes,
                                                                                webview::GateContext gate,
                                                                                std::string webview_id,
                                                                                std::vector<std::string> expected) {
  if (webview_id.empty()) co_return std::nullopt;
  const auto raw = co_await eval_in_chat_view(bus, routes, gate, std::move(webview_id), kLiveConversationScript);
  if (!raw) co_return std::nullopt;
  std::string shown = shown_id(*raw);
  if (shown.empty()) co_return std::nullopt;
  for (const std::string& id : expected) {
    if (equal_ignoring_ascii_case(id, shown)) co_return std::nullopt;
  }
  co_return shown;
}

boost::asio::awaitable<std::optional<std::string>> ai_threads_live_conv_mismatch_at_tid(const webview::FrameBus& bus,
                                                                                       CtxRoutes& routes,
                                                                                       ThreadCacheStores& cache,
                                                                                       const base::Clock& clock,
                                                                                       CensusRun run,
                                                                                       std::string tid,
                                                                                       std::string sid,
                                                                                       CensusContext context) {
  std::optional<json> census = ai_threads_cache_get(cache, kLiveCheckCensusAge, clock);
  if (!census) census = co_await run.run(context, CensusLimits{});
  const auto view = webview_of(*census, tid);
  if (!view) co_return std::nullopt;
  std::vector<std::string> expected;
  expected.push_back(std::move(sid));
  co_return co_await ai_threads_live_conv_mismatch(bus, routes, context.gate, *view, std::move(expected));
}

}  // namespace td::ai
