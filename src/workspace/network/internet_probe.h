#pragma once

// Whether programs inside the workspace reach the internet: a small curl probe inside the machine
// at most once a minute, two misses in a row before the internet counts as gone, and then a check
// from this computer to name the right cause.

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::workspace {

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
// The probe with what it remembers between polls: the last verdict and when it was reached, and
// the misses in a row. The script runs as the work user (bounded to 20 s) against the maker's wiki
// site (wiki_service()) and an endpoint addressed by a literal IPv4 address; this computer's own
// check is `host_reaches`.
class InternetProbe {
 public:
  struct Boundaries {
    std::function<ExecResult(const std::string& script, std::stop_token stop)> work_user_exec;
    std::function<bool(const std::string& url)> host_reaches;
    base::Clock& clock;
  };
  explicit InternetProbe(Boundaries boundaries);

  // At most one run a minute; in between, the stored verdict.
  InternetVerdict verdict();

 private:
  ExecResult run_in_workspace(const std::string& script);

  Boundaries boundaries_;
  std::atomic<uint32_t> strikes_{0};
  std::mutex mutex_;
  uint64_t last_check_ = 0;  // Unix seconds; 0: never
  std::optional<bool> last_verdict_;
  std::string last_detail_;
};

// The shell probe for the two URLs.
std::string internet_probe_script(const std::string& wiki_url, const std::string& ip_url);

}  // namespace td::workspace
