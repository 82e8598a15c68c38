#include "ai/inject/card_answers.h"

#include <fmt/format.h>

#include "ai/census/census.h"
#include "ai/inject/question_cards.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/question_answers.h"
#include "ai/tabs/tab_focus.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "control/answers.h"
#include "control/dispatcher.h"

namespace td::ai {
namespace {

using nlohmann::json;

constexpr std::string_view kFocusFirstNote =
    "Focus the thread first (POST /ai-threads/focus) so its webview loads, or omit sid/tid when only one question is "
    "showing.";

// The job's sid and tid fill only what the caller left out, and only with non-empty texts.
void take_from_job(const json& job, std::optional<std::string>& sid, std::optional<std::string>& tid) {
  if (!sid) {
    if (auto value = base::json_text(job, "sid"); value && !value->empty()) sid = std::move(value);
  }
  if (!tid) {
    if (auto value = base::json_text(job, "tid"); value && !value->empty()) tid = std::move(value);
  }
}

// Bound to the answering the route hands its requests to.
boost::asio::awaitable<control::DispatchResult> post_answer(CardAnswers& answers, control::RouteCall& call) {
  auto body = co_await call.json_body();
  if (!body) co_return std::unexpected(body.error());
  co_return control::ok_json(
      answer_of(co_await answers.answer(std::move(*body), CensusContext{call.context.ai_threads_intent, {}})));
}

}  // namespace

CardAnswers::CardAnswers(Boundaries boundaries) : CardAnswers(std::move(boundaries), Options{}) {}
CardAnswers::CardAnswers(Boundaries boundaries, Options options)
    : boundaries_(std::move(boundaries)), options_(options) {}

// The card's web view id, bringing a matched tab forward once when its chat view is not loaded.
boost::asio::awaitable<std::string> CardAnswers::card_webview(const std::optional<std::string>& sid,
                                                              const std::optional<std::string>& tid,
                                                              CensusContext context) {
  for (int attempt = 1;; ++attempt) {
    const json census = co_await boundaries_.census.run(context, {});
    const CardThread thread = card_thread_in(census, sid, tid);
    if (!thread.webview_id.empty() || !thread.matched || attempt == 2 || thread.tid.empty()) {
      co_return thread.webview_id;
    }
    base::log("[ai-threads] answer: {} is open but not rendered; bringing its tab forward first", thread.tid);
    (void)co_await ai_threads_focus(boundaries_.clock, *boundaries_.tab_actions, boundaries_.frames, boundaries_.extension, thread.tid,
                                    thread.label, context.gate);
    co_await boundaries_.clock.sleep_for(options_.refocus);
  }
}

CardThread card_thread_in(const json& census, const std::optional<std::string>& sid,
                          const std::optional<std::string>& tid) {
  CardThread found;
  if (!census.is_object() || !census.contains("groups") || !census["groups"].is_array()) return found;
  for (const json& group : census["groups"]) {
    if (!group.is_object() || !group.contains("threads") || !group["threads"].is_array()) continue;
    for (const json& row : group["threads"]) {
      // A row without a conversation carries an empty sid; an empty sid names none of them.
      const bool by_sid = sid && !sid->empty() && base::json_text(row, "sid") == sid;
      const bool by_tid = tid && base::json_text(row, "tid") == tid;
      if (!by_sid && !by_tid) continue;
      // The last match wins, web view id and all.
      found = CardThread{true, base::json_text(row, "tid").value_or(""), base::json_text(row, "label").value_or(""), {}};
      if (row.contains("dom")) found.webview_id = base::json_text(row["dom"], "webview_id").value_or("");
    }
  }
  return found;
}

std::vector<std::pair<std::int64_t, json>> card_candidates(const std::vector<webview::ContextAnswer>& read,
                                                           const std::string& webview_id) {
  std::vector<std::pair<std::int64_t, json>> cards;
  for (const webview::ContextAnswer& answer : read) {
    json card = json::parse(answer.value, nullptr, false);
    if (card.is_discarded()) continue;
    if (!webview_id.empty() && base::json_text(card, "href").value_or("").find(webview_id) == std::string::npos) continue;
    cards.emplace_back(answer.ctx, std::move(card));
  }
  return cards;
}

boost::asio::awaitable<std::expected<json, Refusal>> CardAnswers::answer(json body, CensusContext context) {
  const json items = answer_items(body);
  if (!answers_something(items)) {
    co_return std::unexpected(Refusal{RefusalCode::card_nothing_to_answer, std::string(kSayWhatToAnswer)});
  }

  std::optional<std::string> sid = base::json_text(body, "sid");
  std::optional<std::string> tid = base::json_text(body, "tid");
  if (const auto job_id = base::json_text(body, "job")) {
    if (const std::optional<json> job = ai_threads_backend_job(boundaries_.jobs, *job_id)) take_from_job(*job, sid, tid);
  }

  std::string webview_id;
  if (sid || tid) {
    webview_id = co_await card_webview(sid, tid, context);
    if (webview_id.empty()) {
      co_return std::unexpected(
          Refusal{RefusalCode::card_thread_not_loaded,
                  fmt::format("no open tab with a loaded conversation for {}: nothing was answered", sid ? *sid : *tid),
                  {{"note", kFocusFirstNote}}});
    }
  }

  std::vector<std::int64_t> every_frame;
  const auto read = co_await webview::cdp_eval_in_contexts_timeout(boundaries_.frames, std::string(question_card_reader_script()),
                                                                   std::move(every_frame), options_.read_secs);
  const auto cards = card_candidates(read, webview_id);
  if (cards.size() != 1) {
    json showing = json::array();
    for (const auto& candidate : cards) showing.push_back(candidate.second);
    if (cards.empty()) {
      co_return std::unexpected(Refusal{RefusalCode::card_none_showing,
                                        "no Claude question is showing in that thread: nothing was answered",
                                        nullptr,
                                        {{"showing", std::move(showing)}}});
    }
    co_return std::unexpected(Refusal{RefusalCode::card_several_showing,
                                      fmt::format("{} questions are showing in different threads: pass sid (or tid, or "
                                                  "job) to say which one; nothing was answered",
                                                  cards.size()),
                                      nullptr,
                                      {{"showing", std::move(showing)}}});
  }
  const std::int64_t ctx = cards.front().first;
  const json card = cards.front().second;

  std::vector<std::int64_t> card_frame{ctx};
  const auto filled = co_await webview::cdp_eval_in_contexts_timeout(boundaries_.frames, question_card_answer_script(items),
                                                                     std::move(card_frame), options_.fill_secs);
  json result = filled.empty() ? json(json::value_t::discarded) : json::parse(filled.front().value, nullptr, false);
  if (result.is_discarded()) {
    co_return std::unexpected(
        Refusal{RefusalCode::card_fill_silent,
                "the thread did not answer while the question was being filled in; check it before trying again"});
  }
  if (!result.is_object()) co_return result;
  result["question"] = card;
  if (sid) result["sid"] = *sid;
  const json ok = result.value("ok", json());
  const std::string answered = result.contains("answered") ? result["answered"].dump() : std::string();
  base::log("[ai-threads] answer: ok={} {}", ok.is_boolean() && ok.get<bool>(), base::utf8_prefix(answered, 200));
  co_return result;
}

void install_answer_routes(CardAnswers& answers) {
  control::install_route_handlers({{control::keys::kPostAiThreadsAnswer, control::bind_route(&post_answer, answers)}});
}

}  // namespace td::ai
