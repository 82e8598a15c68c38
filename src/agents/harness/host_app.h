#pragma once

// The desktop host app of an agent (Grok Bot), seen through the companion bridge app's verbs
// "<id>_readiness" and "<id>_status". Older bridges do not know these verbs; that is remembered for
// 15 minutes.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/harness/providers.h"
#include "base/clock.h"

namespace td::agents::harness {

struct Memory;

struct HostAppState {
  bool installed = false;
  bool running = false;
  bool bound = false;
  std::string detail;
  bool operator==(const HostAppState&) const = default;
};

// One bridge verb with its arguments and limit: the reply or why none.
using BridgeVerb =
    std::function<std::expected<nlohmann::json, std::string>(const std::string& verb, const nlohmann::json& args,
                                                             std::chrono::milliseconds limit)>;
// The companion bridge app's own call (bridge::send_verb_timeout).
BridgeVerb bridge_verb();

// Blocking: asks the bridge.
HostAppState host_app_state(Memory& memory, const Provider& provider, const BridgeVerb& send,
                            base::Clock& clock = base::system_clock());
// The state of the same agent noted less than 30 s ago, else a new one.
HostAppState host_app_state_cached(Memory& memory, const Provider& provider, const BridgeVerb& send,
                                   base::Clock& clock = base::system_clock());

void note_unknown_verb(Memory& memory, std::string_view id, base::Clock& clock = base::system_clock());
bool unknown_verb_recent(Memory& memory, std::string_view id, base::Clock& clock = base::system_clock());
void forget_unknown_verb(Memory& memory, std::string_view id);
bool is_unknown_verb_text(std::string_view text);

}  // namespace td::agents::harness
