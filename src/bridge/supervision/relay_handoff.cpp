// The relay hand-off: puts the running bridge app into embedded mode with the workspace relay's
// address and the session token, again whenever a new bridge instance answers, the token changes
// or the relay's port moves. The token goes only to a bridge whose listener is this user's own
// (the client refuses any other before a byte is sent).

#include <fmt/format.h>

#include "base/log.h"
#include "base/tasks.h"
#include "core/bridge/bridge.h"
#include "bridge/supervision/supervision.h"
#include "workspace/services/workspace_relay.h"

namespace td::bridge {

namespace {

constexpr std::string_view kRelayName = "tessaren";

}  // namespace

bool handoff_refused(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  const auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) return true;
  return reply.contains("error");
}

boost::asio::awaitable<void> Supervision::relay_handoff_pass(HandoffState& state) const {
  auto ask_id = [] { return instance_id(); };
  const auto id = co_await base::post_blocking("vb-relay-instance", std::move(ask_id));
  if (!id) {
    if (!state.told_absent) {
      base::log("[vd-relay] Linux: no Velk Bridge answering yet; will hand it the workspace relay when it starts");
      state.told_absent = true;
    }
    co_return;
  }
  const std::string token = read_td_session_token();
  const auto now = boundaries_.clock.now();
  if (state.last_handed && std::get<0>(*state.last_handed) == *id && std::get<2>(*state.last_handed) == token &&
      now - state.last_check < options_.relay_recheck) {
    co_return;
  }
  state.last_check = now;
  auto ask_ports = [&relay = boundaries_.relay] { return relay.discover_ports_checked(); };
  const auto ports = co_await base::post_blocking("vb-relay-ports", std::move(ask_ports));
  if (!ports.answers) co_return;
  const std::string url = fmt::format("ws://127.0.0.1:{}", ports.ws);
  const auto handed = std::make_tuple(*id, url, token);
  if (state.last_handed == handed) co_return;
  auto enter = [url, token] { return embedded_enter(url, std::string(kRelayName), token); };
  const Reply reply = co_await base::post_blocking("vb-relay-enter", std::move(enter));
  if (!reply) {
    base::log("[vd-relay] Linux: embedded/enter to vb {} failed (retrying): {}", *id, reply.error());
    co_return;
  }
  if (handoff_refused(*reply)) {
    base::log("[vd-relay] Linux: embedded/enter REFUSED by vb {} (relay {}): {}", *id, url,
              reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    co_return;
  }
  base::log("[vd-relay] Linux: handed vb {} the workspace relay {} as '{}' (token {})", *id, url, kRelayName,
            token.empty() ? "absent" : "present");
  state.last_handed = handed;
  state.told_absent = false;
}

boost::asio::awaitable<void> Supervision::relay_attach_task() const {
  HandoffState state;
  for (;;) {
    co_await boundaries_.clock.sleep_for(state.last_handed ? options_.handoff_period_after
                                                            : options_.handoff_period_before);
    co_await relay_handoff_pass(state);
  }
}

}  // namespace td::bridge
