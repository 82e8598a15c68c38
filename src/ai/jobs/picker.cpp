#include "ai/jobs/picker.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "core/ai/job_state/job_table.h"
#include "ai/jobs/pick_note.h"
#include "ai/pages/extension_client.h"
#include "core/ai/thread_settings.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/utf8.h"
#include "shell/app_shell.h"

namespace td::ai {

using nlohmann::json;

namespace {

constexpr std::string_view kKinds[] = {"claude", "codex", "kimi", "antigravity"};
constexpr int kCountdownSec = 5;
constexpr std::size_t kPreviewChars = 140;
constexpr std::uint64_t kProvidersLimitMs = 1500;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool providers_list_antigravity(const json& body) {
  const json* list = nullptr;
  if (body.is_object() && body.contains("providers") && body["providers"].is_array()) {
    list = &body["providers"];
  } else if (body.is_array()) {
    list = &body;
  }
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [](const json& provider) {
    return base::json_text(provider, "id") == "antigravity" && base::json_true(provider, "installed");
  });
}

// The shell's main window when it exists, else every window: the event must reach some page.
boost::asio::awaitable<void> emit_request(const control::SharedApp& app, const json& payload) {
  if (!app) co_return;
  const std::vector<std::string> labels = co_await app->window_labels_async();
  if (std::find(labels.begin(), labels.end(), "td") != labels.end()) {
    app->emit_to("td", "ai-pick-request", payload);
  } else {
    app->emit("ai-pick-request", payload);
  }
}

}  // namespace

bool is_ai_kind(std::string_view kind) {
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// ---- the one-shot channel ----

struct PickWaiter::Channel {
  std::mutex mutex;
  std::optional<json> value;
  bool closed = false;
  std::optional<base::Answer<void>> wake;

  // Wakes a picker waiting now; one that waits later sees the value or the close first.
  void finish(std::unique_lock<std::mutex>& lock) {
    std::optional<base::Answer<void>> waiting = std::move(wake);
    wake.reset();
    lock.unlock();
    if (waiting) (*waiting)();
  }
};

PickWaiter::PickWaiter(base::Clock& clock) : clock_(clock), channel_(std::make_shared<Channel>()) {}

PickWaiter::~PickWaiter() {
  std::unique_lock lock(channel_->mutex);
  channel_->closed = true;
  channel_->finish(lock);
}

bool PickWaiter::send(json answer) {
  std::unique_lock lock(channel_->mutex);
  if (channel_->closed || channel_->value) return false;
  channel_->value = std::move(answer);
  channel_->finish(lock);
  return true;
}

namespace {

// Waits at most `limit` for the answer or the close; true when the wait is over.
boost::asio::awaitable<bool> wait_channel(base::Clock& clock, std::shared_ptr<PickWaiter::Channel> channel,
                                          std::chrono::milliseconds limit) {
  auto start = [channel](base::Answer<void> answer) {
    std::unique_lock lock(channel->mutex);
    if (channel->value || channel->closed) {
      lock.unlock();
      answer();
      return;
    }
    channel->wake = std::move(answer);
  };
  (void)co_await base::within(clock, limit, base::await_answer<void>(start));
  std::lock_guard lock(channel->mutex);
  co_return channel->value.has_value() || channel->closed;
}

}  // namespace

std::optional<std::string> ai_pick_default(const std::vector<std::string>& offered,
                                           const std::optional<std::string>& first,
                                           const std::optional<std::string>& then,
                                           const std::optional<std::vector<std::string>>& signed_in) {
  if (!signed_in || offered.empty()) return std::nullopt;
  auto usable = [&](const std::string& kind) { return contains(offered, kind) && contains(*signed_in, kind); };
  if (first && usable(*first)) return first;
  if (then && usable(*then)) return then;
  for (const auto& kind : offered) {
    if (contains(*signed_in, kind)) return kind;
  }
  return std::nullopt;
}

PickOffer ai_pick_offer(const json& settings, bool antigravity_installed, const std::optional<std::string>& prefer,
                        const std::optional<std::vector<std::string>>& signed_in) {
  const std::string default_ai = base::json_text(settings, "default_ai").value_or("claude");
  PickOffer offer;
  offer.options = {"claude", "codex"};
  if (base::json_true(settings, "show_kimi") || default_ai == "kimi") offer.options.push_back("kimi");
  if (antigravity_installed) offer.options.push_back("antigravity");

  std::optional<std::string> accepted;
  if (prefer) {
    if (contains(offer.options, *prefer)) {
      accepted = prefer;
    } else if (*prefer == "kimi") {
      accepted = prefer;
      offer.options.push_back("kimi");
    }
  }
  if (signed_in) {
    for (const auto& key : *signed_in) {
      if (is_ai_kind(key) && !contains(offer.options, key)) offer.options.push_back(key);
    }
    offer.signed_in = *signed_in;
  }

  const auto signed_in_default = ai_pick_default(offer.options, accepted, default_ai, signed_in);
  offer.default_ai = signed_in_default ? *signed_in_default : accepted ? *accepted : default_ai;
  offer.autopick = signed_in_default.has_value();
  offer.forced = accepted && signed_in_default == accepted;
  if (prefer && !accepted) offer.prefer_ignored = prefer;
  return offer;
}

boost::asio::awaitable<bool> ai_antigravity_installed(const Delivery& delivery) {
  const PickerOptions& timing = delivery.options().picker;
  PickMemory& memory = delivery.pick_memory();
  {
    std::lock_guard lock(memory.antigravity_mutex);
    if (memory.antigravity && delivery.clock().now() - memory.antigravity->second < timing.antigravity_cache) {
      co_return memory.antigravity->first;
    }
  }
  const std::optional<json> body = co_await delivery.extension().get_json("/ai/providers", kProvidersLimitMs);
  const bool installed = body && providers_list_antigravity(*body);
  std::lock_guard lock(memory.antigravity_mutex);
  memory.antigravity.emplace(installed, delivery.clock().now());
  co_return installed;
}

boost::asio::awaitable<AiPickOutcome> ai_pick(Delivery& delivery, control::SharedApp app, std::string source, std::string preview,
                                              std::string app_tag, std::optional<std::string> prefer) {
  const PickerOptions& timing = delivery.options().picker;
  const json settings = ai_threads_settings();
  const bool antigravity = co_await ai_antigravity_installed(delivery);
  const PickOffer offer = ai_pick_offer(settings, antigravity, prefer, delivery.signed_in().read());
  const AiPickOutcome fallback{AiPickOutcome::By::by_default, offer.default_ai};
  if (base::json_text(settings, "ai_picker") == "never") co_return fallback;

  const std::string id = fmt::format("pick-{}", delivery.pick_memory().next_pick.fetch_add(1));
  std::shared_ptr<PickWaiter::Channel> channel;
  {
    auto waiter = std::make_shared<PickWaiter>(delivery.clock());
    channel = waiter->channel();
    PickWaiters& waiters = delivery.pick_memory().waiters;
    std::lock_guard lock(waiters.mutex);
    waiters.by_id.insert_or_assign(id, std::move(waiter));
  }

  const json payload = {{"id", id},
                        {"source", source},
                        {"preview", preview},
                        {"app", app_tag},
                        {"default", offer.default_ai},
                        {"options", offer.options},
                        {"countdown_sec", kCountdownSec},
                        {"autopick", offer.autopick},
                        {"signed_in", offer.signed_in},
                        {"forced", offer.forced},
                        {"prefer_ignored", offer.prefer_ignored ? json(*offer.prefer_ignored) : json()}};
  co_await emit_request(app, payload);
  const auto shown_at = delivery.clock().now();
  const auto limit = offer.autopick ? timing.autopick_limit : timing.manual_limit;

  for (;;) {
    const bool over = co_await wait_channel(delivery.clock(), channel, timing.tick);
    if (over) break;
    const auto now = delivery.clock().now();
    std::optional<base::TimePoint> beat;
    {
      PickAlive& alive = delivery.pick_memory().alive;
      std::lock_guard lock(alive.mutex);
      if (const auto it = alive.by_id.find(id); it != alive.by_id.end()) beat = it->second;
    }
    const bool stale = now - beat.value_or(shown_at) > timing.stale;
    const bool over_time = now - shown_at > limit;
    if (stale || over_time) {
      if (!beat) base::log("[ai-threads] picker {}: the shell never showed it; defaulting to {}", id, offer.default_ai);
      break;
    }
  }

  {
    PickAlive& alive = delivery.pick_memory().alive;
    std::lock_guard lock(alive.mutex);
    alive.by_id.erase(id);
  }
  // The waiter leaves the map first, so an answer is either taken here or was already on its way.
  std::shared_ptr<PickWaiter> own;
  {
    PickWaiters& waiters = delivery.pick_memory().waiters;
    std::lock_guard lock(waiters.mutex);
    const auto it = waiters.by_id.find(id);
    // Pick ids are never reused, so the entry is this pick's own.
    if (it != waiters.by_id.end()) {
      own = std::move(it->second);
      waiters.by_id.erase(it);
    }
  }
  // The route took the waiter: its answer is being handed over (or the waiter closed).
  if (!own) (void)co_await wait_channel(delivery.clock(), channel, timing.tick);
  std::optional<json> answer;
  {
    std::lock_guard lock(channel->mutex);
    answer = channel->value;
  }
  if (!answer) co_return fallback;
  if (base::json_true(*answer, "cancelled")) co_return AiPickOutcome{AiPickOutcome::By::cancelled, ""};
  const auto type = base::json_text(*answer, "type");
  if (type && is_ai_kind(*type)) {
    co_return AiPickOutcome{base::json_true(*answer, "auto") ? AiPickOutcome::By::by_default : AiPickOutcome::By::user,
                            *type};
  }
  co_return fallback;
}

std::string first_app_tag(const json& request) {
  if (!request.is_object()) return "";
  const auto tags = request.find("tags");
  if (tags == request.end() || !tags->is_array()) return "";
  for (const json& tag : *tags) {
    if (!tag.is_string()) continue;
    const auto& text = tag.get_ref<const std::string&>();
    if (text.size() >= 4 && text.starts_with("app:")) return text;
  }
  return "";
}

boost::asio::awaitable<std::expected<std::string, json>> run_prompt_pick_step(Delivery& delivery,
                                                                              control::SharedApp app,
                                                                              std::string job_id, std::string prompt,
                                                                              json request) {
  if (const auto named = base::json_text(request, "type"); named && !named->empty()) {
    ai_pick_note(delivery.jobs(), delivery.clock(), app, job_id, *named, "caller");
    co_return *named;
  }
  const std::string preview(base::utf8_prefix(prompt, kPreviewChars));
  const std::optional<std::string> prefer = base::json_text(request, "prefer");
  ai_threads_job_patch(delivery.jobs(), job_id, {{"state", "picking"}, {"picking_ms", delivery.clock().unix_ms()}});
  const AiPickOutcome outcome = co_await ai_pick(delivery, app, "run-prompt", preview, first_app_tag(request), prefer);
  switch (outcome.by) {
    case AiPickOutcome::By::user:
      ai_pick_note(delivery.jobs(), delivery.clock(), app, job_id, outcome.type, "user");
      break;
    case AiPickOutcome::By::by_default:
      ai_pick_note(delivery.jobs(), delivery.clock(), app, job_id, outcome.type, "default");
      break;
    case AiPickOutcome::By::cancelled: {
      // The step ends the run: the refusal is the job's answer, handed out as it is finished.
      const Refusal cancelled{
          RefusalCode::pick_cancelled, "the user cancelled the AI picker; nothing was opened or delivered",
          {{"note", "Pass `type` (claude|codex|kimi) to deliver without asking, or let the user pick next time."}},
          {{"cancelled", true}, {"target", "new"}}};
      co_return std::unexpected(ai_job_done(delivery.jobs(), delivery.clock(), job_id, "cancelled", cancelled.answer()));
    }
  }
  co_return outcome.type;
}

}  // namespace td::ai
