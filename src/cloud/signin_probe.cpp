#include "cloud/signin_probe.h"

#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/log.h"
#include "cloud/scripts.h"
#include "net/http_client.h"
#include "core/workspace/exec/editor_exec.h"

namespace td::cloud {

namespace {

// Starts the listener for 20 s and answers "started" a second later. The program goes in on
// standard input and its port and token as one base64 word, so neither is ever shell or Python text.
std::string listener_command(std::uint16_t port, const std::string& token) {
  const std::string args = nlohmann::json{{"port", port}, {"token", token}}.dump();
  return fmt::format("echo {} | base64 -d | nohup timeout 20 python3 - {} >/dev/null 2>&1 & sleep 1; echo started",
                     base::base64_encode(signin_listener_script_source()), base::base64_encode(args));
}

}  // namespace

std::optional<bool> SigninCallbackProbe::cached() const {
  std::lock_guard lock(mutex_);
  if (!verdict_) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(boundaries_.clock.now() - verdict_->at);
  if (age >= options_.verdict_life) return std::nullopt;
  return verdict_->reachable;
}

std::optional<bool> SigninCallbackProbe::probe() {
  if (auto kept = cached()) return kept;
  std::random_device seed;
  std::mt19937 random(seed());
  const auto port = static_cast<std::uint16_t>(41000 + std::uniform_int_distribution<unsigned>(0, 65535)(random) % 8000);
  const std::string token = fmt::format("velk-signin-probe-{}", std::uniform_int_distribution<std::uint32_t>()(random));

  const workspace::RouteResult started = boundaries_.run_in_workspace(listener_command(port, token), 15);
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
    request.timeout = options_.request_limit;
    request.connect_timeout = options_.request_limit;
    request.follow_redirects = false;
    request.no_proxy = "*";
    const auto answer = net::fetch(request);
    reachable = answer && answer->body.find(token) != std::string::npos;
    if (!reachable) boundaries_.clock.block_for(options_.retry_pause);
  }
  base::log("[signin-probe] Windows -> workspace 127.0.0.1:{}: {}", port,
            reachable ? "reachable, AI browser sign-ins can finish"
                      : "NOT reachable, AI browser sign-ins cannot finish (use the copy/paste code)");
  {
    std::lock_guard lock(mutex_);
    verdict_ = Verdict{reachable, boundaries_.clock.now()};
  }
  return reachable;
}

// No verdict until the entry puts the program's probe here.
base::Slot<SigninProbe>& signin_probe() {
  // One install point for the whole process: entry/ installs the real sign-in probe here.
  static base::Slot<SigninProbe> slot(base::unavailable, SigninProbe{.run = [] { return std::optional<bool>(); }});
  return slot;
}
TD_LIST_SLOT(cloud, signin_probe);

}  // namespace td::cloud
