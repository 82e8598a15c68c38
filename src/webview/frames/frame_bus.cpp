#include "webview/frames/frame_bus.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/log.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "shell/script_call.h"
#include "webview/frames/frame_links.h"
#include "webview/frames/injected_scripts.h"
#include "webview/frames/scripts.h"

namespace td::webview {

namespace {

using Clock = std::chrono::steady_clock;

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// Moved between threads under the state's lock, but answered and let go of on the main thread only.
struct Parked {
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  shell::GObjectPtr<JSCContext> context;
  Clock::time_point since;
};

struct Context {
  std::string origin;
  std::string url;
  Clock::time_point seen;
};

struct Covered {
  std::int64_t owner = 0;
  std::string path;
};

// A command waiting for its receiver's next poll: the agent of the frame itself, or the owner of
// a covered frame.
struct Queued {
  std::uint64_t req = 0;
  std::int64_t frame = 0;
  std::string text;
};

// The command an agent was last given: its answer rides on that agent's next poll, and until
// then the frame it was meant for is still owed an answer, listed or not.
struct Handed {
  std::uint64_t req = 0;
  std::int64_t frame = 0;
};

struct Frames {
  std::unordered_map<std::int64_t, Context> contexts;
  std::unordered_map<std::int64_t, Covered> subs;
  std::unordered_map<std::int64_t, Parked> parked;
  std::unordered_map<std::int64_t, std::deque<Queued>> queues;
  std::unordered_map<std::int64_t, Handed> handed;
  std::unordered_map<std::uint64_t, std::vector<FrameEval>> answers;
  std::uint64_t next_req = 0;
};

// The wake-up every waiting evaluation listens for; a wake-up sent while nobody looks stays
// buffered in the waiter's channel, so none is missed between a look at the state and the wait.
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using Waiters = base::Guarded<std::unordered_set<std::shared_ptr<WakeChannel>>>;

}  // namespace

struct FrameBusHost::State {
  State(FrameBusOptions options, base::Clock& clock) : options(options), clock(clock) {}

  // Every access to the frames goes through here; nothing waits or calls WebKit under the lock.
  template <class Fn>
  auto with_frames(Fn&& fn) {
    std::lock_guard lock(frames_mutex);
    return fn(frames);
  }

  FrameBusOptions timing() const {
    std::lock_guard lock(options_mutex);
    return options;
  }

  // The bus's own now: its clock, moved forward by advance_clock.
  Clock::time_point now() const {
    std::lock_guard lock(options_mutex);
    return clock.now() + skew;
  }

  void notify_all() {
    std::lock_guard lock(waiters.mutex);
    for (const auto& channel : waiters.value) channel->try_send(boost::system::error_code{});
  }

  // The options and the skew are set by tests while the main loop and evaluations read them.
  mutable std::mutex options_mutex;
  FrameBusOptions options;
  Clock::duration skew{};
  base::Clock& clock;

  std::mutex frames_mutex;
  Frames frames;
  Waiters waiters;
  std::once_flag keepalive;
};

namespace {

using Host = FrameBusHost::State;

// Replies to a parked poll with the text, or null; then lets go of it. Main thread.
void answer(Parked& poll, const std::optional<std::string>& text) {
  if (!poll.reply) return;
  shell::GObjectPtr<JSCValue> value;
  if (poll.context) {
    const bool passable = text && text->find('\0') == std::string::npos;
    value.reset(passable ? jsc_value_new_string(poll.context.get(), text->c_str()) : jsc_value_new_null(poll.context.get()));
  }
  if (value) {
    webkit_script_message_reply_return_value(poll.reply.get(), value.get());
  } else {
    webkit_script_message_reply_return_error_message(poll.reply.get(), "no script context");
  }
  // The value goes before the context: were the value's release the last hold on the context,
  // the script engine would be torn down from inside the value's own release (a crash seen at
  // the end of a long-poll).
  value.reset();
  poll.reply.reset();
  poll.context.reset();
}

using Delivery = std::vector<std::pair<Parked, std::optional<std::string>>>;

// Hands polls to the main loop, at idle priority, to be answered there.
void deliver_on_main(Delivery delivery) {
  auto* owned = new Delivery(std::move(delivery));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        for (auto& [poll, text] : *static_cast<Delivery*>(data)) answer(poll, text);
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> ctx_member(const nlohmann::json& poll) {
  auto it = poll.find("ctx");
  if (it == poll.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() != 0) return it->get<std::int64_t>();
  return std::nullopt;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  Host& host = *static_cast<Host*>(data);
  if (!jsc_value_is_string(message)) return FALSE;
  const shell::GCharPtr raw(jsc_value_to_string(message));
  if (!raw) return FALSE;
  const auto poll = nlohmann::json::parse(raw.get(), nullptr, false);
  if (!poll.is_object()) return FALSE;
  const auto ctx = ctx_member(poll);
  if (!ctx) return FALSE;
  const std::string origin = text_member(poll, "origin");
  const std::string url = text_member(poll, "url");

  Parked current;
  current.reply.reset(webkit_script_message_reply_ref(reply));
  current.context = shell::retain(jsc_value_get_context(message));
  current.since = host.now();
  const auto now = current.since;

  // A document that goes away says so: its frames stop counting as targets at once, so an
  // evaluation running now doesn't wait out the grace period for an answer that can't come.
  if (text_member(poll, "op") == "bye") {
    std::optional<Parked> released;
    host.with_frames([&](Frames& s) {
      std::erase_if(s.subs, [&](const auto& entry) {
        if (entry.second.owner != *ctx) return false;
        s.contexts.erase(entry.first);
        return true;
      });
      s.contexts.erase(*ctx);
      s.queues.erase(*ctx);
      s.handed.erase(*ctx);
      if (auto old = s.parked.find(*ctx); old != s.parked.end()) {
        released = std::move(old->second);
        s.parked.erase(old);
      }
    });
    host.notify_all();
    if (released) answer(*released, std::nullopt);
    answer(current, std::nullopt);
    return TRUE;
  }

  std::optional<Parked> displaced;
  std::optional<std::string> command;
  const bool park = host.with_frames([&](Frames& s) {
    s.contexts[*ctx] = Context{origin, url, now};
    // The answer first, while the frame it belongs to is still known: the command this agent was
    // given says which frame that is, even when the poll no longer lists it.
    std::optional<Handed> last;
    if (auto handed = s.handed.find(*ctx); handed != s.handed.end()) {
      last = handed->second;
      s.handed.erase(handed);
    }
    if (auto res = poll.find("res"); res != poll.end() && res->is_object()) {
      auto req = res->find("req");
      const bool valid = req != res->end() && (req->is_number_unsigned() ||
                                               (req->is_number_integer() && req->get<std::int64_t>() >= 0));
      if (valid) {
        const auto req_id = req->get<std::uint64_t>();
        std::int64_t frame = *ctx;
        if (last && last->req == req_id) {
          frame = last->frame;
        } else if (const std::string sub = text_member(*res, "sub"); !sub.empty()) {
          for (const auto& [id, covered] : s.subs) {
            if (covered.owner == *ctx && covered.path == sub) frame = id;
          }
        }
        if (auto slot = s.answers.find(req_id); slot != s.answers.end()) {
          auto known = s.contexts.find(frame);
          FrameEval eval;
          eval.origin = origin;
          eval.url = known != s.contexts.end() ? known->second.url : url;
          eval.value = text_member(*res, "value");
          eval.ctx = frame;
          eval.ok = res->value("ok", nlohmann::json()).is_boolean() && res->value("ok", false);
          eval.json = res->value("json", nlohmann::json()).is_boolean() && res->value("json", false);
          slot->second.push_back(std::move(eval));
        }
      }
    }
    // The covered frames are listed anew with every poll. One no longer listed at its place
    // (removed, gone cross-origin, or running its own agent now) will never be answered for
    // again: it stops being a target and its waiting commands go, so no evaluation waits for it.
    std::vector<std::pair<std::int64_t, Covered>> listed;
    std::vector<std::string> urls;
    if (auto subs = poll.find("subs"); subs != poll.end() && subs->is_array()) {
      std::int64_t i = 0;
      for (const auto& entry : *subs) {
        if (i >= 99) break;
        const bool object = entry.is_object();
        listed.emplace_back(*ctx * 100 + 1 + i++, Covered{*ctx, object ? text_member(entry, "path") : ""});
        urls.push_back(object ? text_member(entry, "url") : "");
      }
    }
    std::erase_if(s.subs, [&](const auto& entry) {
      if (entry.second.owner != *ctx) return false;
      const bool same = std::ranges::any_of(listed, [&](const auto& now_listed) {
        return now_listed.first == entry.first && now_listed.second.path == entry.second.path;
      });
      if (same) return false;
      if (auto queue = s.queues.find(*ctx); queue != s.queues.end()) {
        std::erase_if(queue->second, [&](const Queued& queued) { return queued.frame == entry.first; });
        if (queue->second.empty()) s.queues.erase(queue);
      }
      s.contexts.erase(entry.first);
      return true;
    });
    for (std::size_t i = 0; i < listed.size(); ++i) {
      s.contexts[listed[i].first] = Context{origin, urls[i], now};
      s.subs[listed[i].first] = listed[i].second;
    }
    if (auto queue = s.queues.find(*ctx); queue != s.queues.end() && !queue->second.empty()) {
      Queued& next = queue->second.front();
      s.handed[*ctx] = Handed{next.req, next.frame};
      command = std::move(next.text);
      queue->second.pop_front();
      if (queue->second.empty()) s.queues.erase(queue);
      return false;
    }
    if (auto old = s.parked.find(*ctx); old != s.parked.end()) {
      displaced = std::move(old->second);
      s.parked.erase(old);
    }
    s.parked[*ctx] = std::move(current);
    return true;
  });
  host.notify_all();
  if (displaced) answer(*displaced, std::nullopt);
  if (!park) answer(current, command);
  return TRUE;
}

// Releases stale polls and forgets frames that went quiet.
gboolean keepalive_tick(gpointer data) {
  Host& host = *static_cast<Host*>(data);
  const auto now = host.now();
  const FrameBusOptions t = host.timing();
  std::vector<Parked> released;
  host.with_frames([&](Frames& s) {
    std::erase_if(s.contexts, [&](const auto& entry) { return now - entry.second.seen >= t.forget; });
    std::erase_if(s.subs, [&](const auto& entry) { return !s.contexts.contains(entry.first); });
    std::erase_if(s.handed, [&](const auto& entry) { return !s.contexts.contains(entry.first); });
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      if (now - it->second.since <= t.park_release) {
        ++it;
        continue;
      }
      released.push_back(std::move(it->second));
      it = s.parked.erase(it);
    }
  });
  for (auto& poll : released) answer(poll, std::nullopt);
  return G_SOURCE_CONTINUE;
}

void start_keepalive(Host& host) {
  std::call_once(host.keepalive, [&host] {
    g_timeout_add(static_cast<guint>(host.timing().tick.count()), keepalive_tick, &host);
    base::log("[framebus] linux frame bus ready (isolated world 'tessaren-framebus')");
  });
}

// Drops what is left of one evaluation (queued commands, its answer slot) however it ends,
// including when its caller abandons it.
struct EvalCleanup {
  Host& host;
  std::uint64_t req;
  std::shared_ptr<WakeChannel> channel;
  ~EvalCleanup() {
    host.with_frames([&](Frames& s) {
      for (auto it = s.queues.begin(); it != s.queues.end();) {
        std::erase_if(it->second, [&](const Queued& entry) { return entry.req == req; });
        it = it->second.empty() ? s.queues.erase(it) : std::next(it);
      }
      s.answers.erase(req);
    });
    if (channel) {
      auto& w = host.waiters;
      std::lock_guard lock(w.mutex);
      w.value.erase(channel);
    }
  }
};

// The web view's data that names the bus it rides on.
constexpr const char* kBusKey = "td-frame-bus";

}  // namespace

FrameBusHost::FrameBusHost(FrameBusOptions options, base::Clock& clock)
    : state_(std::make_unique<State>(options, clock)) {}

FrameBusHost::~FrameBusHost() = default;

FrameBusHost* FrameBusHost::of(WebKitWebView* view) {
  return view ? static_cast<FrameBusHost*>(g_object_get_data(G_OBJECT(view), kBusKey)) : nullptr;
}

FrameBusOptions FrameBusHost::options() const { return state_->timing(); }

void FrameBusHost::set_options(FrameBusOptions options) {
  std::lock_guard lock(state_->options_mutex);
  state_->options = options;
}

void FrameBusHost::advance_clock(std::chrono::milliseconds by) {
  std::lock_guard lock(state_->options_mutex);
  state_->skew += by;
}

FrameBus FrameBusHost::evaluator() {
  return FrameBus{.evaluate = [this](std::string script, std::vector<std::int64_t> ids, std::uint64_t timeout_secs) {
                    return evaluate(std::move(script), std::move(ids), timeout_secs);
                  },
                  .clock = &state_->clock};
}

std::string FrameBusHost::agent_script() const {
  const FrameBusOptions t = state_->timing();
  const nlohmann::json config = {{"settleMs", t.settle.count()}, {"retryMs", t.retry.count()}};
  return shell::script_call(frame_bus_agent_source(), config);
}

void FrameBusHost::attach(WebKitWebView* view, AttachScope scope) {
  shell::expect_main_thread();
  WebKitUserContentManager* manager = view ? webkit_web_view_get_user_content_manager(view) : nullptr;
  if (!manager) return;
  const std::string world(kFrameBusWorld);
  const std::string handler(kFrameBusHandler);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(),
                                                                              world.c_str())) {
    return;
  }
  g_object_set_data(G_OBJECT(view), kBusKey, this);
  const bool everything = scope == AttachScope::everything;
  if (everything) add_open_blank_shim(view, manager);
  const std::string source = agent_script();
  WebKitUserScript* script =
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), state_.get());
  start_keepalive(*state_);
  webkit_web_view_evaluate_javascript(view, source.c_str(), static_cast<gssize>(source.size()), world.c_str(),
                                      nullptr, nullptr, nullptr, nullptr);
  if (!everything) return;
  attach_frame_links(view, manager, *this);
  add_agent_panel_scripts(manager);
}

boost::asio::awaitable<std::vector<FrameEval>> FrameBusHost::evaluate(std::string script, std::vector<std::int64_t> ids,
                                                                      std::uint64_t timeout_secs) {
  Host& host = *state_;
  const auto start = host.now();
  const auto live_for = host.timing().live;
  Delivery delivery;
  std::size_t targets = 0;
  std::vector<std::int64_t> awaited;
  const std::uint64_t req = host.with_frames([&](Frames& s) {
    const std::uint64_t id = ++s.next_req;
    std::vector<std::int64_t> chosen;
    for (const auto& [ctx, context] : s.contexts) {
      if (start - context.seen >= live_for) continue;
      if (!ids.empty() && std::ranges::find(ids, ctx) == ids.end()) continue;
      chosen.push_back(ctx);
    }
    for (std::int64_t ctx : chosen) {
      nlohmann::ordered_json command = {{"js", script}, {"req", id}};
      std::int64_t receiver = ctx;
      if (auto covered = s.subs.find(ctx); covered != s.subs.end()) {
        command["sub"] = covered->second.path;
        receiver = covered->second.owner;
      }
      std::string text = command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (auto poll = s.parked.find(receiver); poll != s.parked.end()) {
        delivery.emplace_back(std::move(poll->second), std::move(text));
        s.parked.erase(poll);
        s.handed[receiver] = Handed{id, ctx};
      } else {
        s.queues[receiver].push_back(Queued{id, ctx, std::move(text)});
      }
    }
    targets = chosen.size();
    if (targets) s.answers[id];
    awaited = std::move(chosen);
    return id;
  });
  if (targets == 0) co_return std::vector<FrameEval>{};

  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<WakeChannel>(executor, 1);
  {
    auto& w = host.waiters;
    std::lock_guard lock(w.mutex);
    w.value.insert(channel);
  }
  EvalCleanup cleanup{host, req, channel};
  if (!delivery.empty()) deliver_on_main(std::move(delivery));

  const auto deadline = host.now() + std::chrono::seconds(std::max<std::uint64_t>(timeout_secs, 1));
  std::optional<Clock::time_point> grace;
  std::size_t best = 0;
  boost::asio::steady_timer timer(executor);
  for (;;) {
    std::optional<std::size_t> count = host.with_frames([&](Frames& s) -> std::optional<std::size_t> {
      auto slot = s.answers.find(req);
      if (slot == s.answers.end()) return std::nullopt;
      return slot->second.size();
    });
    if (!count) break;
    // Frames that left without answering are done too, unless an agent still holds their command.
    const std::size_t gone = host.with_frames([&](Frames& s) {
      const auto& got = s.answers[req];
      return static_cast<std::size_t>(std::ranges::count_if(awaited, [&](std::int64_t ctx) {
        return !s.contexts.contains(ctx) &&
               std::ranges::none_of(got, [ctx](const FrameEval& answer) { return answer.ctx == ctx; }) &&
               std::ranges::none_of(s.handed, [&](const auto& entry) {
                 return entry.second.req == req && entry.second.frame == ctx;
               });
      }));
    });
    if (*count + gone >= targets) break;
    if (*count > best) {
      best = *count;
      grace = host.now() + host.timing().grace;
    }
    const auto until = grace ? std::min(*grace, deadline) : deadline;
    if (host.now() >= until) break;
    // The timer wakes the waiter through its own channel, so that the wait is one plain receive:
    // racing the receive against the timer as a parallel group crashed (a freed cancellation
    // handler) when the receive completed at once because a wake was already buffered. A wake for
    // nothing just looks at the state again, and the clock decides when the wait is over.
    timer.expires_after(until - host.now());
    timer.async_wait([weak = std::weak_ptr<WakeChannel>(channel)](const boost::system::error_code& error) {
      if (error) return;
      if (auto wake = weak.lock()) wake->try_send(boost::system::error_code{});
    });
    co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    timer.cancel();
  }
  co_return host.with_frames([&](Frames& s) {
    std::vector<FrameEval> answers;
    if (auto slot = s.answers.find(req); slot != s.answers.end()) answers = std::move(slot->second);
    return answers;
  });
}

}  // namespace td::webview
