#include "cloud/signin_probe.h"

#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "cloud/scripts.h"
#include "net/http_client.h"
#include "workspace/exec/editor_exec.h"

namespace td::cloud {

namespace {

struct Verdict {
  bool reachable = false;
  std::chrono::steady_clock::time_point at;
};

std::mutex& probe_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<Verdict>& stored_verdict() {
  static std::optional<Verdict> verdict;
  return verdict;
}

// Starts the listener for 20 s and answers "started" a second later. The program goes in on
// standard input and its port and token as one base64 word, so neither is ever shell or Python text.
std::string listener_command(std::uint16_t port, const std::string& token) {
  const std::string args = nlohmann::json{{"port", port}, {"token", token}}.dump();
  return fmt::format("echo {} | base64 -d | nohup timeout 20 python3 - {} >/dev/null 2>&1 & sleep 1; echo started",
                     base::base64_encode(signin_listener_script_source()), base::base64_encode(args));
}

}  // namespace

TD_SLOT(cloud, signin_probe_timing, SigninProbeTiming);

std::optional<bool> signin_probe_cached() {
  std::lock_guard lock(probe_mutex());
  const auto& verdict = stored_verdict();
  if (!verdict) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - verdict->at);
  if (age >= signin_probe_timing().get()->verdict_life) return std::nullopt;
  return verdict->reachable;
}

void forget_signin_probe() {
  std::lock_guard lock(probe_mutex());
  stored_verdict().reset();
}

std::optional<bool> signin_callback_probe() {
  if (auto cached = signin_probe_cached()) return cached;
  const auto timing = signin_probe_timing().get();
  std::random_device seed;
  std::mt19937 random(seed());
  const auto port = static_cast<std::uint16_t>(41000 + std::uniform_int_distribution<unsigned>(0, 65535)(random) % 8000);
  const std::string token = fmt::format("velk-signin-probe-{}", std::uniform_int_distribution<std::uint32_t>()(random));

  const workspace::RouteResult started = workspace::editor_route().get()->run(listener_command(port, token), 15);
  if (started.kind != workspace::RouteResult::Kind::output || started.text.find("started") == std::string::npos) {
    std::string why = started.kind == workspace::RouteResult::Kind::output ? started.text.substr(0, 80) : started.text;
    if (started.kind == workspace::RouteResult::Kind::unusable && why.empty()) why = "the workspace did not answer";
    base::log("[signin-probe] could not start the listener: {}", why);
    return std::nullopt;
  }

  bool reachable = false;
  for (int attempt = 0; attempt < 5 && !reachable; ++attempt) {
    net::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/callback", port);
    request.timeout = timing->request_limit;
    request.connect_timeout = timing->request_limit;
    request.follow_redirects = false;
    request.no_proxy = "*";
    const auto answer = net::fetch(request);
    reachable = answer && answer->body.find(token) != std::string::npos;
    if (!reachable) std::this_thread::sleep_for(timing->retry_pause);
  }
  base::log("[signin-probe] Windows -> workspace 127.0.0.1:{}: {}", port,
            reachable ? "reachable, AI browser sign-ins can finish"
                      : "NOT reachable, AI browser sign-ins cannot finish (use the copy/paste code)");
  {
    std::lock_guard lock(probe_mutex());
    stored_verdict() = Verdict{reachable, std::chrono::steady_clock::now()};
  }
  return reachable;
}

TD_SLOT(cloud, signin_probe, SigninProbe);

}  // namespace td::cloud
