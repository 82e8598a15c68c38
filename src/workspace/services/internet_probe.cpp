/*
 * Tells whether the workspace machine reaches the internet by running a curl script inside it
 * against two addresses. The verdict goes into a shared record and is reused for a minute. One
 * miss keeps the previous verdict; a second one without a success in between makes it unreachable,
 * and the host then tries the first address itself to tell a workspace outage from a general one.
 * The clock, the runs and the addresses come from hooks.
 */
#include "workspace/services/internet_probe.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/host_shim.h"
#include "base/log.h"
#include "base/tasks.h"
#include "net/http_client.h"
#include "workspace/exec/machine_queries.h"
#include "workspace/services/wiki_service.h"

namespace td::workspace {
namespace {

std::atomic<uint32_t>& strikes() {
  static std::atomic<uint32_t> n{0};
  return n;
}

}  // namespace

// Stops at the first address that gives an HTTP status, even a 404; curl prints 000 when it got no
// response. END is printed in both cases, so END without OK means that the script ran through and
// reached nothing.
std::string internet_probe_script(const std::string& wiki_url, const std::string& ip_url) {
  return fmt::format(
      "for u in {} {}; do c=$(curl -sI -m 8 -o /dev/null -w '%{{http_code}}' \"$u\" 2>/dev/null); "
      "if [ -n \"$c\" ] && [ \"$c\" != 000 ]; then echo \"OK:$c\"; break; fi; done; echo END",
      base::shell_quote(wiki_url), base::shell_quote(ip_url));
}

InternetProbeHooks default_internet_probe_hooks() {
  return InternetProbeHooks{
      .wall_secs =
          [] {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            return secs < 0 ? uint64_t{0} : static_cast<uint64_t>(secs);
          },
      .run_in_workspace =
          [](const std::string& script) -> ExecResult {
            // The 20 seconds leave room for both curl calls at their limit of 8 seconds each, 16
            // in total.
            auto r = base::wait_blocking_within(
                "internet-probe", std::chrono::seconds(20),
                [script](std::stop_token stop) { return wsl_exec_velk_stoppable(script, std::move(stop)); });
            if (!r) return std::unexpected(std::string("internet probe exceeded 20s"));
            return std::move(*r);
          },
      .host_reaches =
          [](const std::string& url) {
            net::HttpRequest request;
            request.method = "HEAD";
            request.url = url;
            request.user_agent = "velk-tessaren";
            request.timeout = std::chrono::seconds(8);
            request.connect_timeout = std::chrono::seconds(8);
            request.ca_file = wiki_service().ca_file;
            return net::exchange(request).has_value();
          },
      .targets = [] { return std::pair{wiki_service().base_url + "/", std::string("https://1.1.1.1/")}; },
  };
}

base::Slot<InternetProbeHooks>& internet_probe_hooks() {
  static base::Slot<InternetProbeHooks> slot(
      std::make_shared<const InternetProbeHooks>(default_internet_probe_hooks()));
  return slot;
}

InternetVerdict internet_probe() {
  const auto hooks = internet_probe_hooks().get();
  auto& record = net_probe();
  std::optional<bool> previous;
  {
    std::lock_guard lock(record.mutex);
    const uint64_t now = hooks->wall_secs();
    // With a last check at 1000, calls up to 1059 get the recorded answer and 1060 probes again. A
    // last check of 0 does not hold a probe back, and a clock reading of 0 keeps the recorded
    // answer.
    if (record.probe.last_check != 0 && (now == 0 || now < record.probe.last_check + 60)) {
      return {record.probe.verdict, record.probe.detail};
    }
    previous = record.probe.verdict;
  }
  const auto [wiki, ip] = hooks->targets();
  const auto run = hooks->run_in_workspace(internet_probe_script(wiki, ip));
  // Left at its defaults when the run failed or printed neither word. The strike count is not
  // touched then, so a time-out is no miss.
  InternetVerdict verdict;
  bool changed_outcome = false;
  if (run && run->find("OK:") != std::string::npos) {
    strikes().store(0);
    verdict.reachable = true;
    changed_outcome = true;
  } else if (run && run->find("END") != std::string::npos) {
    // fetch_add returns the old count, hence the added one: the first miss gives 1, the second
    // gives 2 and decides.
    const uint32_t misses = strikes().fetch_add(1) + 1;
    if (misses < 2) {
      base::log("[net] workspace probe missed once; the next minute's probe decides");
      verdict.reachable = previous;
    } else {
      verdict.reachable = false;
      verdict.note = hooks->host_reaches(wiki) ? kNoInternetHostOnline : kNoInternetAtAll;
      changed_outcome = true;
    }
  }
  // The flag is set just where reachable was given a value, which makes the dereference below
  // valid.
  if (changed_outcome && verdict.reachable != previous) {
    if (*verdict.reachable) {
      base::log("[net] workspace internet reachable{}", previous == false ? " again" : "");
    } else {
      base::log("[net] workspace has NO internet (two probes): {}", verdict.note);
    }
  }
  // An empty verdict also differs from false, so the note survives for a definite no alone.
  if (verdict.reachable != false) verdict.note.clear();
  {
    std::lock_guard lock(record.mutex);
    // The clock is read again, so the minute counts from the end of the probe.
    record.probe.last_check = hooks->wall_secs();
    record.probe.verdict = verdict.reachable;
    record.probe.detail = verdict.note;
  }
  return verdict;
}

// The counter is cleared along with the record, as a leftover strike would let the next single
// miss decide.
void reset_internet_probe() {
  strikes().store(0);
  auto& record = net_probe();
  std::lock_guard lock(record.mutex);
  record.probe = NetProbe{};
}

}  // namespace td::workspace
