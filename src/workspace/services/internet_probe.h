#pragma once

// Whether programs inside the workspace reach the internet: a small curl probe inside the machine
// at most once a minute, two misses in a row before the internet counts as gone, and then a check
// from this computer to name the right cause.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/slot.h"
#include "workspace/editor/editor_exec.h"

namespace td::workspace {

struct InternetProbeHooks {
  std::function<uint64_t()> wall_secs;
  // Runs the probe script as the work user, bounded to 20 s (a time-out is an error).
  std::function<ExecResult(const std::string& script)> run_in_workspace;
  // Whether any HTTP answer came from the wiki site from this computer (8 s).
  std::function<bool(const std::string& url)> host_reaches;
  // The maker's wiki site and an endpoint addressed by a literal IPv4 address.
  std::function<std::pair<std::string, std::string>()> targets;
};
InternetProbeHooks default_internet_probe_hooks();
base::Slot<InternetProbeHooks>& internet_probe_hooks();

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

// The shell probe for the two URLs.
std::string internet_probe_script(const std::string& wiki_url, const std::string& ip_url);

// Forgets the stored result and the misses (tests).
void reset_internet_probe();

}  // namespace td::workspace
