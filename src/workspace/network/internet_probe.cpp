#include "workspace/network/internet_probe.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "workspace/network/wiki_service.h"

namespace td::workspace {

InternetProbe::InternetProbe(Boundaries boundaries) : boundaries_(std::move(boundaries)) {}

// Runs the probe script as the work user, bounded to 20 s (a time-out is an error).
ExecResult InternetProbe::run_in_workspace(const std::string& script) {
  auto r = base::wait_blocking_within("internet-probe", std::chrono::seconds(20),
                                      [exec = boundaries_.work_user_exec, script](std::stop_token stop) {
                                        return exec(script, std::move(stop));
                                      });
  if (!r) return std::unexpected(std::string("internet probe exceeded 20s"));
  return std::move(*r);
}

std::string internet_probe_script(const std::string& wiki_url, const std::string& ip_url) {
  return fmt::format(
      "for u in {} {}; do c=$(curl -sI -m 8 -o /dev/null -w '%{{http_code}}' \"$u\" 2>/dev/null); "
      "if [ -n \"$c\" ] && [ \"$c\" != 000 ]; then echo \"OK:$c\"; break; fi; done; echo END",
      base::shell_quote(wiki_url), base::shell_quote(ip_url));
}

InternetVerdict InternetProbe::verdict() {
  auto& clock = boundaries_.clock;
  std::optional<bool> previous;
  {
    std::lock_guard lock(mutex_);
    const uint64_t now = clock.unix_ms() / 1000;
    if (last_check_ != 0 && (now == 0 || now < last_check_ + 60)) return {last_verdict_, last_detail_};
    previous = last_verdict_;
  }
  const std::string wiki = wiki_service().base_url + "/";
  const std::string ip = "https://1.1.1.1/";
  const auto run = run_in_workspace(internet_probe_script(wiki, ip));
  InternetVerdict verdict;
  bool changed_outcome = false;
  if (run && run->find("OK:") != std::string::npos) {
    strikes_.store(0);
    verdict.reachable = true;
    changed_outcome = true;
  } else if (run && run->find("END") != std::string::npos) {
    const uint32_t misses = strikes_.fetch_add(1) + 1;
    if (misses < 2) {
      base::log("[net] workspace probe missed once; the next minute's probe decides");
      verdict.reachable = previous;
    } else {
      verdict.reachable = false;
      verdict.note = boundaries_.host_reaches(wiki) ? kNoInternetHostOnline : kNoInternetAtAll;
      changed_outcome = true;
    }
  }
  if (changed_outcome && verdict.reachable != previous) {
    if (*verdict.reachable) {
      base::log("[net] workspace internet reachable{}", previous == false ? " again" : "");
    } else {
      base::log("[net] workspace has NO internet (two probes): {}", verdict.note);
    }
  }
  if (verdict.reachable != false) verdict.note.clear();
  {
    std::lock_guard lock(mutex_);
    last_check_ = clock.unix_ms() / 1000;
    last_verdict_ = verdict.reachable;
    last_detail_ = verdict.note;
  }
  return verdict;
}

}  // namespace td::workspace
