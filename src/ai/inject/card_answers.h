#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/census/census.h"
#include "ai/pages/extension_client.h"
#include "base/clock.h"
#include "base/guarded.h"
#include "core/ai/job_state/job_table.h"
#include "core/ai/refusal.h"
#include "core/ai/terminal_launch.h"
#include "webview/eval/context_eval.h"

// Answering the question card an agent shows in its chat panel, for POST /ai-threads/answer: the
// thread is named by session id, tab id or prompt job (or not at all, when one card shows
// anywhere); the card is read in every frame and filled and submitted in the one that shows it.

namespace td::ai {

// The thread a census shows for a sid or tid: the last row in census order whose `sid` equals the
// sid (an empty sid matches nothing) or whose `tid` equals the tid.
struct CardThread {
  bool matched = false;
  std::string tid;
  std::string label;
  std::string webview_id;  // its `dom.webview_id` when a non-empty text
};
CardThread card_thread_in(const nlohmann::json& census, const std::optional<std::string>& sid,
                          const std::optional<std::string>& tid);

// The reader's answers that are cards (JSON), kept to those whose `href` holds the web view id
// when one is given.
std::vector<std::pair<std::int64_t, nlohmann::json>> card_candidates(const std::vector<webview::ContextAnswer>& read,
                                                                     const std::string& webview_id);

// The answering of cards, made once by the program and handed the clock of its one pause.
class CardAnswers {
 public:
  struct Options {
    // After bringing a tab whose chat view is not loaded forward, before the second census.
    std::chrono::milliseconds refocus{2'500};
    std::uint64_t read_secs = 20;  // the reader in every frame
    std::uint64_t fill_secs = 30;  // the filler in the card's frame
  };
  struct Boundaries {
    base::Clock& clock;
    // The prompt jobs a card named by `job` takes its thread from: the delivery's.
    base::Guarded<JobTable>& jobs;
    // The editor's frames the card is read and answered in, and its tab clicked to the front in.
    webview::FrameBus frames;
    ExtensionClient extension;  // the extension that reveals that tab before any click
    // The census the card's tab is found in: entry hands the program's.
    CensusRun census;
    // Where the tabs it brings to the front are noted for the tab keeper: entry hands the program's
    // one, a test may hand its own.
    std::shared_ptr<TabActions> tab_actions = std::make_shared<TabActions>();
  };
  explicit CardAnswers(Boundaries boundaries);
  CardAnswers(Boundaries boundaries, Options options);

  // The filler's own answer (an object, `ok` false when the card would not take the answer), or
  // why nothing was answered.
  boost::asio::awaitable<std::expected<nlohmann::json, Refusal>> answer(nlohmann::json body,
                                                                        CensusContext context = {});

 private:
  boost::asio::awaitable<std::string> card_webview(const std::optional<std::string>& sid,
                                                   const std::optional<std::string>& tid, CensusContext context);

  Boundaries boundaries_;
  Options options_;
};

// Puts the handler behind POST /ai-threads/answer, answering with `answers` (which outlives the
// routes).
void install_answer_routes(CardAnswers& answers);

}  // namespace td::ai
