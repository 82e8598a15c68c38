#include "workspace/network/internet_probe.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "workspace/exec/machine_queries.h"
#include "workspace/network/wiki_service.h"
#include "workspace/exec/runtime_exec.h"

namespace td::workspace {
namespace {

std::atomic<uint32_t>& strikes() {
  static std::atomic<uint32_t> n{0};
  return n;
}

// Runs the probe script as the work user, bounded to 20 s (a time-out is an error).
ExecResult run_in_workspace(const std::string& script) {
  auto r = base::wait_blocking_within("internet-probe", std::chrono::seconds(20),
                                      [machine = machine_exec().get(), script](std::stop_token stop) {
                                        return machine->work_user_exec(script, std::move(stop));
                                      });
  if (!r) return std::unexpected(std::string("internet probe exceeded 20s"));
  return std::move(*r);
}

}  // namespace

std::string internet_probe_script(const std::string& wiki_url, const std::string& ip_url) {
  return fmt::format(
      "for u in {} {}; do c=$(curl -sI -m 8 -o /dev/null -w '%{{http_code}}' \"$u\" 2>/dev/null); "
      "if [ -n \"$c\" ] && [ \"$c\" != 000 ]; then echo \"OK:$c\"; break; fi; done; echo END",
      base::shell_quote(wiki_url), base::shell_quote(ip_url));
}

TD_SLOT(workspace, internet_probe_timing, InternetProbeTiming);

TD_SLOT(workspace, internet_check, InternetCheck);

InternetVerdict internet_probe() {
  const auto clock = internet_probe_timing().get();
  auto& record = net_probe();
  std::optional<bool> previous;
  {
    std::lock_guard lock(record.mutex);
    const uint64_t now = clock->wall_secs();
    if (record.probe.last_check != 0 && (now == 0 || now < record.probe.last_check + 60)) {
      return {record.probe.verdict, record.probe.detail};
    }
    previous = record.probe.verdict;
  }
  const std::string wiki = wiki_service().base_url + "/";
  const std::string ip = "https://1.1.1.1/";
  const auto run = run_in_workspace(internet_probe_script(wiki, ip));
  InternetVerdict verdict;
  bool changed_outcome = false;
  if (run && run->find("OK:") != std::string::npos) {
    strikes().store(0);
    verdict.reachable = true;
    changed_outcome = true;
  } else if (run && run->find("END") != std::string::npos) {
    const uint32_t misses = strikes().fetch_add(1) + 1;
    if (misses < 2) {
      base::log("[net] workspace probe missed once; the next minute's probe decides");
      verdict.reachable = previous;
    } else {
      verdict.reachable = false;
      verdict.note = wiki_reach().get()->host_reaches(wiki) ? kNoInternetHostOnline : kNoInternetAtAll;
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
    std::lock_guard lock(record.mutex);
    record.probe.last_check = clock->wall_secs();
    record.probe.verdict = verdict.reachable;
    record.probe.detail = verdict.note;
  }
  return verdict;
}

void reset_internet_probe() {
  strikes().store(0);
  auto& record = net_probe();
  std::lock_guard lock(record.mutex);
  record.probe = NetProbe{};
}

}  // namespace td::workspace
