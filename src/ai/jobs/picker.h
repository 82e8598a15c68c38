#pragma once

// The AI picker: when a new conversation is asked for without naming the AI, the person at the
// desktop chooses. The picker works out the offer and its default, asks the shell page with the
// "ai-pick-request" event and waits for the page's answer on POST /ai-threads/pick, while the
// page's heartbeats show it is still on screen. A page that never shows it, or stops beating,
// leaves the default.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai/inject/delivery.h"
#include "core/ai/refusal.h"
#include "base/async_answer.h"
#include "control/dispatch.h"

namespace td::ai {

// The four AI kinds the picker can offer or answer.
bool is_ai_kind(std::string_view kind);

struct AiPickOutcome {
  enum class By { user, by_default, cancelled };
  By by = By::by_default;
  std::string type;  // empty when cancelled
  bool operator==(const AiPickOutcome&) const = default;
};

// The receiving end of one pick's answer: the route hands the page's body here once. It carries
// the clock of the pick that waits on it, which the route stamps the page's heartbeats with.
class PickWaiter {
 public:
  explicit PickWaiter(base::Clock& clock);
  ~PickWaiter();  // a waiter dropped without an answer closes the wait
  PickWaiter(const PickWaiter&) = delete;
  PickWaiter& operator=(const PickWaiter&) = delete;
  // True when the answer reached a waiting picker.
  bool send(nlohmann::json answer);

  struct Channel;
  std::shared_ptr<Channel> channel() const { return channel_; }
  base::Clock& clock() const { return clock_; }

 private:
  base::Clock& clock_;
  std::shared_ptr<Channel> channel_;
};

// The first of `first` and `then` that is both offered and signed in, else the first offered
// kind that is signed in; none without a signed-in list or when no offered kind is signed in.
std::optional<std::string> ai_pick_default(const std::vector<std::string>& offered,
                                           const std::optional<std::string>& first,
                                           const std::optional<std::string>& then,
                                           const std::optional<std::vector<std::string>>& signed_in);

// The offer and its default, as the request event carries them (without `id`).
struct PickOffer {
  std::vector<std::string> options;
  std::string default_ai;  // the default the pick falls back to
  bool autopick = false;
  bool forced = false;
  std::optional<std::string> prefer_ignored;
  std::vector<std::string> signed_in;
};
PickOffer ai_pick_offer(const nlohmann::json& settings, bool antigravity_installed,
                        const std::optional<std::string>& prefer,
                        const std::optional<std::vector<std::string>>& signed_in);

// Whether the editor extension reports the Antigravity extension installed; the answer (failures
// included, as not installed) is kept in the delivery's pick memory for its picker's cache age (a
// minute).
boost::asio::awaitable<bool> ai_antigravity_installed(const Delivery& delivery);

// Asks the person (unless the settings' `ai_picker` is "never") and yields the choice. The pick's
// id is "pick-<n>", numbered in the delivery's pick memory, where it waits for the page's answer;
// its default follows the sign-in verdicts the delivery was handed.
// `source` is "run-prompt" or "new"; `app` the request's first "app:" tag or empty. Its waits are
// the delivery's picker's, on its clock.
boost::asio::awaitable<AiPickOutcome> ai_pick(Delivery& delivery, control::SharedApp app, std::string source, std::string preview,
                                              std::string app_tag, std::optional<std::string> prefer);

// The run-prompt step for a new thread: the AI kind of the run, or the run's final answer when
// the person cancelled (the job is then finished "cancelled" with the refusal's answer). A `type`
// the request names is taken as the caller's choice without asking.
boost::asio::awaitable<std::expected<std::string, nlohmann::json>> run_prompt_pick_step(Delivery& delivery,
                                                                                        control::SharedApp app,
                                                                                        std::string job_id,
                                                                                        std::string prompt,
                                                                                        nlohmann::json request);

// The first string of a request's `tags` that begins with "app:" (taken whole); empty when none.
std::string first_app_tag(const nlohmann::json& request);

}  // namespace td::ai
