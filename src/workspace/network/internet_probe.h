#pragma once

// Whether programs inside the workspace reach the internet: a small curl probe inside the machine
// at most once a minute, two misses in a row before the internet counts as gone, and then a check
// from this computer to name the right cause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/slot.h"

namespace td::workspace {

// The probe's clock; tests put a stand-in here. The probe script runs as the work user through
// machine_exec(), bounded to 20 s, against the maker's wiki site (wiki_service()) and an endpoint
// addressed by a literal IPv4 address; this computer's own check goes through wiki_reach().
struct InternetProbeTiming {
  // Unix seconds.
  std::function<uint64_t()> wall_secs = [] {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? uint64_t{0} : static_cast<uint64_t>(secs);
  };
};
base::Slot<InternetProbeTiming>& internet_probe_timing();

inline constexpr const char* kNoInternetHostOnline =
    "checked twice a minute apart: DNS and outbound connections fail from inside the workspace while this computer "
    "is online; a VPN or a firewall rule is the usual cause. A workspace restart (Doctor) may clear it.";
inline constexpr const char* kNoInternetAtAll =
    "No internet connection right now: this computer cannot reach the wiki either. The workspace comes back with "
    "the connection.";

struct InternetVerdict {
  std::optional<bool> reachable;  // none: undetermined
  std::string note;               // empty unless reachable is false
};
InternetVerdict internet_probe();

// The verdict as the statistics probe asks it; tests put stand-ins here.
struct InternetCheck {
  std::function<InternetVerdict()> verdict = internet_probe;
};
base::Slot<InternetCheck>& internet_check();

// The shell probe for the two URLs.
std::string internet_probe_script(const std::string& wiki_url, const std::string& ip_url);

// Forgets the stored result and the misses (tests).
void reset_internet_probe();

}  // namespace td::workspace
