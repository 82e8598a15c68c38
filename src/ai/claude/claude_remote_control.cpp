#include "ai/claude/claude_remote_control.h"

#include <fmt/format.h>

#include "ai/claude/claude_inject.h"
#include "ai/claude/scripts.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/json_read.h"

namespace td::ai {

namespace {

using nlohmann::json;

constexpr std::string_view kAlreadyOn = "Remote Control already ON, returned existing URL, did NOT re-toggle.";
constexpr std::string_view kAlreadyOff = "Remote Control already OFF, no change.";
constexpr std::string_view kToggled =
    "Detected state first, then toggled /remote-control to the desired state (never blindly, it's a toggle). "
    "When Remote Control is on, remote_control_url opens this conversation in Claude's web app (claude.ai) or the "
    "Claude mobile app.";

json link_or_null(const std::optional<std::string>& url) { return url ? json(*url) : json(nullptr); }

}  // namespace

std::string claude_rc_probe_js() { return std::string(claude_rc_probe_script_source()); }

RcState rc_state_of(const std::vector<webview::ContextAnswer>& answers) {
  for (const auto& answer : answers) {
    const json probe = json::parse(answer.value, nullptr, false);
    if (base::json_true(probe, "skip")) continue;
    RcState state;
    if (base::json_true(probe, "has")) {
      const json* on = base::json_member(probe, "on");
      if (on && on->is_boolean()) state.active = on->get<bool>() ? RcActive::on : RcActive::off;
    }
    const json* url = base::json_member(probe, "url");
    if (url && url->is_string() && !url->get_ref<const std::string&>().empty()) state.url = url->get<std::string>();
    return state;
  }
  return {};
}

boost::asio::awaitable<RcState> claude_rc_state(const webview::FrameBus& frames, std::optional<std::int64_t> context) {
  std::vector<std::int64_t> ids;
  if (context) ids.push_back(*context);
  co_return rc_state_of(co_await webview::cdp_eval_in_contexts(frames, claude_rc_probe_js(), std::move(ids)));
}

boost::asio::awaitable<json> claude_remote_control(const webview::FrameBus& frames, std::optional<std::string> name,
                                                   std::optional<std::int64_t> context,
                                                   bool enable, RemoteControlTiming timing, base::Clock& clock) {
  const RcState first = co_await claude_rc_state(frames, context);
  const bool initially_on = first.active == RcActive::on;
  if (initially_on == enable) {
    co_return json{{"ok", true},
                   {"context_id", context ? json(*context) : json(nullptr)},
                   {"rc_active", initially_on},
                   {"toggled", false},
                   {"already_in_desired_state", true},
                   {"remote_control_url", enable ? link_or_null(first.url) : json(nullptr)},
                   {"note", enable ? kAlreadyOn : kAlreadyOff}};
  }

  std::string command = "/remote-control";
  if (enable && name) {
    const std::string trimmed(base::trim_white_space(*name));
    if (!trimmed.empty()) command = fmt::format("/remote-control {}", trimmed);
  }
  json injected;
  if (context) {
    injected = answer_of(co_await claude_inject_ctx(frames, command, false, true, 0, *context));
  } else {
    injected = answer_of(co_await claude_inject(frames, command, false, true, 0));
  }
  const bool sent = base::json_true(injected, "ok");
  const bool submitted = base::json_true(injected, "submitted");
  std::optional<std::int64_t> confirm = context;
  if (!confirm) {
    if (const json* index = base::json_member(injected, "contextIndex"); index && index->is_number_integer()) {
      confirm = index->get<std::int64_t>();
    }
  }

  bool last_on = initially_on;
  std::optional<std::string> confirmed_url;
  if (submitted) {
    for (int read = 0; read < timing.confirms; ++read) {
      co_await clock.sleep_for(timing.confirm_every);
      const RcState now = co_await claude_rc_state(frames, confirm);
      if (now.active == RcActive::unknown) continue;
      last_on = now.active == RcActive::on;
      if (last_on == enable) {
        confirmed_url = now.url;
        break;
      }
    }
  }
  base::log("[claude] remote-control: sent {}, submitted={}, now {}", command, submitted, last_on ? "on" : "off");
  co_return json{{"ok", sent && submitted},
                 {"context_id", confirm ? json(*confirm) : json(nullptr)},
                 {"rc_active", last_on},
                 {"toggled", true},
                 {"remote_control_url", last_on ? link_or_null(confirmed_url) : json(nullptr)},
                 {"note", kToggled}};
}

}  // namespace td::ai
