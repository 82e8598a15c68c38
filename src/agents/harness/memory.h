#pragma once

// What the agent harness remembers between requests: the sign-in verdicts and the lines logged of
// them, the bar and facts of each machine, the upkeep's tries, the host apps' answers and the
// workspace's accounts. The program makes one (src/entry/) and hands it to the dispatcher, the
// sign-ins and the host-app installer, which hand it to what they call; a test makes its own, so
// each starts from nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/harness/host_app.h"
#include "agents/harness/oracle.h"
#include "base/async_mutex.h"
#include "base/guarded.h"

namespace td::agents::harness {

// The verdicts: the recent ones, the runs under way, the sign-ins saved on disk (read on first
// use), the last line logged of each kind and agent, and the ready list.
struct OracleMemory {
  struct CacheEntry {
    std::string machine;
    std::string key;
    Verdict verdict;
    Clock::time_point at;
  };
  struct InFlightEntry {
    std::string machine;
    std::string key;
    Clock::time_point at;
  };
  base::Guarded<std::vector<CacheEntry>> cache;
  base::Guarded<std::vector<InFlightEntry>> in_flight;
  base::Guarded<std::optional<nlohmann::json>> saved;
  base::Guarded<std::vector<std::pair<std::string, std::string>>> logged;
  base::Guarded<std::optional<std::pair<Clock::time_point, std::vector<std::string>>>> ready;
};

// The bar and facts of each machine: who is signed in, what is installed, the text last published
// and the last measured facts.
struct BarMemory {
  struct FactsEntry {
    std::string machine;
    std::string key;
    bool cli = false;
    std::optional<bool> extension;
  };
  base::Guarded<std::vector<std::pair<std::string, std::vector<std::string>>>> authed;
  base::Guarded<std::vector<FactsEntry>> facts;
  base::Guarded<std::vector<std::pair<std::string, std::string>>> published;
  base::Guarded<std::optional<std::pair<Clock::time_point, nlohmann::json>>> facts_cache;
  // Publications go one at a time, so one that finished late never puts an older bar back.
  base::AsyncMutex publish_order;
};

// The skills mirror's last run per machine and the extension heals' tries.
struct UpkeepMemory {
  struct SyncEntry {
    std::string machine;
    std::string keys;
    Clock::time_point at;
  };
  struct HealEntry {
    std::string machine;
    std::string key;
    Clock::time_point last;
    std::uint32_t tries = 0;
    bool in_flight = false;
  };
  base::Guarded<std::vector<SyncEntry>> synced;
  base::Guarded<std::vector<HealEntry>> heals;
};

// The host apps' states noted briefly, and the bridges that did not know their verbs.
struct HostAppMemory {
  base::Guarded<std::vector<std::pair<std::string, std::pair<Clock::time_point, HostAppState>>>> cache;
  base::Guarded<std::vector<std::pair<std::string, Clock::time_point>>> unknown;
};

struct Memory {
  OracleMemory oracle;
  BarMemory bar;
  UpkeepMemory upkeep;
  HostAppMemory host_app;
  // The workspace's account e-mails, asked again after a minute.
  base::Guarded<std::optional<std::pair<Clock::time_point, nlohmann::json>>> accounts;
};

}  // namespace td::agents::harness
