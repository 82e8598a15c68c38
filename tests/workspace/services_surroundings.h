#pragma once

// A scripted workspace machine for the services' tests: the fake root helper answering by rules
// that look at each call's arguments and at the script they carry (base64-encoded scripts are
// decoded first), the services with waits that only get recorded, and the editor
// route and code-server's port pointed at loopback ports nothing else uses.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/port_config.h"
#include "extension_standin.h"
#include "fake_tools.h"
#include "runner_surroundings.h"
#include "core/workspace/exec/extension_settings.h"
#include "workspace/services/held_children.h"
#include "workspace/test_runner.h"

namespace td::workspace::testing {

// Put before the rules of a response: `all` holds the arguments and the decoded script, `on TEXT`
// tests whether it contains TEXT.
inline constexpr std::string_view kRulePrelude = R"(all="$*"
if [[ $all =~ echo\ ([A-Za-z0-9+/=]+)\ \|\ base64\ -d ]]; then
  all+=$'\n'$(printf '%s' "${BASH_REMATCH[1]}" | base64 -d)
fi
on() { [[ $all == *"$1"* ]]; }
printf '%s\n\x1e\n' "$all" >> "$dir/seen.log"
# code-server's socket folder is ready in every machine of these tests.
if on 'TD_EDITOR_UID='; then echo '{"ok": true}'; exit 0; fi
)";

// Put after kRulePrelude: the services that bring the workspace up answer at once, and each notes
// its name in the helper's file "notes" as it is called: "alias" (the host alias; it fails with
// "alias broke" while the file alias-fails exists), "lean" (the editor settings),
// "start_code_server" (the unit is not written and systemd, PID 1, owns the editor, so nothing is
// held), "persist <key>" or "persist <none>" (the key files; they answer "no route" instead of
// their mark while persist-odd exists) and "heal" (the write check, which finds the disk writable).
inline constexpr std::string_view kNotedServiceRules = R"(note() { printf '%s\n' "$1" >> "$dir/notes"; }
if on 'alias velk-host -> 127.0.0.1'; then
  note alias
  if [ -f "$dir/alias-fails" ]; then echo 'alias broke' >&2; exit 1; fi
  echo 'alias velk-host -> 127.0.0.1'; exit 0
fi
if on 'lean:'; then note lean; echo 'lean: settings left as they are'; exit 0; fi
if on 'U=/etc/systemd/system/code-server.service'; then note start_code_server; echo 'unit not written' >&2; exit 1; fi
if [[ $* == *'ps -p 1 -o comm='* ]]; then echo systemd; exit 0; fi
if on 'WITH_KEY='; then
  if [[ $all == *$'\n'"WITH_KEY='1'"* ]]; then read -r key; note "persist $key"; else note 'persist <none>'; fi
  if [ -f "$dir/persist-odd" ]; then echo 'no route'; else echo PERSIST_OK; fi
  exit 0
fi
if on '.td-io-probe'; then note heal; printf 'ok\npw\n'; exit 0; fi
)";

// What the services under kNotedServiceRules noted, in order.
inline std::vector<std::string> service_notes(const WorkspaceEnv& env) {
  return lines(read_file(env.helper_dir() / "notes"));
}

class ScriptedMachine {
 public:
  ScriptedMachine() {
    reset_workspace_state();
    ExtensionSettings extension;
    extension.candidates = {free_port()};
    extension.port_files = {};
    extension.route_wait_min = extension.route_wait_max = std::chrono::milliseconds(0);
    extension_settings().install(extension);
  }
  ~ScriptedMachine() {
    end_held_children();
    code_server_child().clear();
    reset_extension_client();
    reset_workspace_state();
  }

  // The rules: bash run for every helper call after kRulePrelude.
  void rules(const std::string& script) { env_.respond(std::string(kRulePrelude) + script); }

  WorkspaceEnv& env() { return env_; }
  uint16_t code_server_port() const { return code_server_port_; }
  std::vector<std::string> calls() const { return env_.helper_calls(); }
  size_t calls_with(const std::string& text) const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.find(text) != std::string::npos;
    return n;
  }
  // Each call's arguments with its decoded script, in order.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    std::string text = read_file(env_.helper_dir() / "seen.log");
    size_t start = 0;
    for (size_t at; (at = text.find("\n\x1e\n", start)) != std::string::npos; start = at + 3) {
      out.push_back(text.substr(start, at - start));
    }
    return out;
  }
  size_t seen_with(const std::string& text) const {
    size_t n = 0;
    for (const auto& s : seen()) n += s.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::chrono::milliseconds> pauses() { return clock_.waits(); }
  // The services' waits, whose pauses pauses() lists: what the test hands the services it calls.
  const ServiceWaits& waits() const { return waits_; }

 private:
  WorkspaceEnv env_;
  uint16_t code_server_port_ = free_port();
  ScopedCodeServerPort published_port_{code_server_port_};
  // Never freed with the machine: waits a restart still holds may outlive it.
  NotingClock& clock_ = *new NotingClock();
  // Short probe limits, on the clock above; never freed either, for the same reason.
  const ServiceWaits& waits_ = *new ServiceWaits({.clock = clock_}, {.http_probe_limit = std::chrono::milliseconds(300),
                                                                     .signature_probe_limit = std::chrono::milliseconds(300)});
};

}  // namespace td::workspace::testing
