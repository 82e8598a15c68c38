#pragma once

#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/refusal.h"

#include "core/ai/sid_gates.h"

// A prompt sent into a conversation named by its session id: whether it reached that
// conversation, judged from which transcripts gained it; the refusal answered when the id binds
// to no single tab; and the coordination every prompt delivery shares.

namespace td::ai {

struct SidDelivered {
  bool operator==(const SidDelivered&) const = default;
};
struct SidMisrouted {
  std::vector<std::string> gained;
  bool operator==(const SidMisrouted&) const = default;
};
struct SidUnconfirmed {
  bool operator==(const SidUnconfirmed&) const = default;
};
struct SidPrefilled {
  bool operator==(const SidPrefilled&) const = default;
};
struct SidNotTyped {
  bool operator==(const SidNotTyped&) const = default;
};
using SidDeliveryVerdict = std::variant<SidDelivered, SidMisrouted, SidUnconfirmed, SidPrefilled, SidNotTyped>;

// `targets`: the requested id and its aliases; `gained`: the sessions whose transcripts gained
// the prompt. ASCII letter case is ignored. A send the caller declined is never "delivered".
SidDeliveryVerdict gate_sid_delivery_verdict(const std::vector<std::string>& targets,
                                             const std::vector<std::string>& gained, bool typed, bool submitted);

// How a verdict ends the job: the final state word and what the answer gains ({members...,
// `_hints`: {note}}) for the requested id.
struct SidVerdictEnd {
  std::string state;
  nlohmann::json members;
};
SidVerdictEnd sid_verdict_end(const SidDeliveryVerdict& verdict, const std::string& sid);

// Why the prompt was not delivered when the sid cannot be bound to exactly one tab; its answer
// carries the sid and the gate's own word for the refusal (`refused`).
Refusal sid_refusal(const std::string& sid, const SidRefusal& refusal);

// The session ids of the transcript records ({jsonl: path}) that gained the prompt, in order.
std::vector<std::string> delivered_to_sids(const nlohmann::json& gains);

// A set of texts behind a lock held only for one test or change.
class GuardedSet {
 public:
  bool insert(const std::string& value);  // true when it was not there
  bool erase(const std::string& value);
  bool contains(const std::string& value);
  void clear();

 private:
  std::mutex mutex_;
  std::set<std::string> values_;
};

}  // namespace td::ai
