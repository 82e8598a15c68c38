#pragma once

// What the health tests share: the process's port set, published once with a code-server stand-in
// whose answers each test chooses, and the workspace reached through the fake root helper, whose
// answers are picked by a text the command holds.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/port_config.h"
#include "support/free_port.h"
#include "support/loopback_responder.h"
#include "core/workspace/exec/extension_settings.h"
#include "workspace/fake_tools.h"

namespace td::health::testing {

namespace fs = std::filesystem;
using workspace::testing::write_file;

using testing_support::free_port;

// The code-server stand-in of the whole test program: its handler is the current test's.
class CodeServer {
 public:
  static CodeServer& get() {
    static CodeServer server;
    return server;
  }
  void answer(test::LoopbackResponder::Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void answer_status(int status) {
    answer([status](const std::string&) { return test::LoopbackResponder::answer(status, "text/plain", "ok"); });
  }
  std::uint16_t port() const { return responder_.port(); }

 private:
  CodeServer()
      : responder_([this](const std::string& request) -> std::optional<std::string> {
          test::LoopbackResponder::Handler handler;
          {
            std::lock_guard lock(mutex_);
            handler = handler_;
          }
          return handler ? handler(request) : std::nullopt;
        }) {
    base::PortConfig ports;
    ports.code_server = responder_.port();
    ports.proxy = free_port();
    ports.control = free_port();
    base::set_runtime_ports(ports);
  }
  std::mutex mutex_;
  test::LoopbackResponder::Handler handler_;
  test::LoopbackResponder responder_;
};

// The workspace reached through the fake root helper only: the editor route is looked for on a
// port nothing holds and not waited for. The test's port set is in place first, so no check asks
// a port of this host's own programs.
class FakeWorkspace : public workspace::testing::WorkspaceEnv {
 public:
  FakeWorkspace()
      : route_(workspace::extension_settings(), [](workspace::ExtensionSettings& s) {
          s.candidates = {free_port()};
          s.port_files = {};
          s.route_wait_min = s.route_wait_max = std::chrono::milliseconds(0);
        }) {
    CodeServer::get();
  }

 private:
  base::ScopedInstall<workspace::ExtensionSettings> route_;
};

// One answer of the fake workspace: the first rule whose text the command holds wins.
struct Rule {
  std::string when;
  std::string out;
  int rc = 0;
};

// The fake helper answers each workspace command by its rules, and fails what none matches.
inline void answer_commands(workspace::testing::WorkspaceEnv& env, const std::vector<Rule>& rules) {
  const fs::path dir = env.helper_dir();
  for (int i = 0; fs::exists(dir / fmt::format("when.{}", i)); ++i) fs::remove(dir / fmt::format("when.{}", i));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    write_file(dir / fmt::format("when.{}", i), rules[i].when);
    write_file(dir / fmt::format("out.{}", i), rules[i].out);
    write_file(dir / fmt::format("rc.{}", i), std::to_string(rules[i].rc));
  }
  env.respond(R"SH(cmd="${@: -1}"
i=0
while [ -f "$dir/when.$i" ]; do
  if [[ "$cmd" == *"$(cat "$dir/when.$i")"* ]]; then cat "$dir/out.$i"; exit "$(cat "$dir/rc.$i")"; fi
  i=$((i+1))
done
exit 1
)SH");
}

}  // namespace td::health::testing
