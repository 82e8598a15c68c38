#pragma once

#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ai/refusal.h"

#include "core/ai/sid_gates.h"

// A prompt sent into a conversation named by its session id: the refusal answered when the id binds
// to no single tab (whether it reached the conversation is the evidence's, ai/inject/evidence.h), and
// the coordination every prompt delivery shares.

namespace td::ai {

// Why the prompt was not delivered when the sid cannot be bound to exactly one tab; its answer
// carries the sid and the gate's own word for the refusal (`refused`).
Refusal sid_refusal(const std::string& sid, const SidRefusal& refusal);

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
