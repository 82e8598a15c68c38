/*
 * Answers the verbs that concern one agent on one workspace machine. Each verb first looks its key
 * up in the provider table and refuses an unknown one before it runs anything. Work in the
 * workspace goes through exec commands taken from the provider's row, while logout and open_panel
 * turn to the bridge instead for an agent that has a host app. Where a sign-in state is reported,
 * it comes from the oracle after the command has run, so a command that merely finished is not
 * taken as proof. Failures come back as a Refused with a code.
 */
#include "agents/harness/account_verbs.h"

#include <fmt/format.h>

#include "agents/harness/bar_facts.h"
#include "agents/harness/exec_client.h"
#include "agents/harness/host_app.h"
#include "agents/harness/memory.h"
#include "agents/harness/oracle.h"
#include "agents/harness/providers.h"
#include "agents/harness/request_inputs.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/workspace/exec/vscode_commands.h"

namespace td::agents::harness {
namespace {

using nlohmann::json;

// Looks at the characters alone, in the standard alphabet: the URL variant's '-' and '_' are
// refused, and so is white space inside the text. An empty text passes, which is why apikey_set
// tests for that separately.
bool base64_alphabet(std::string_view text) {
  for (char c : text) {
    const bool good = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '/' || c == '=';
    if (!good) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<VerbAnswer> status(Memory& memory, std::string machine, std::string key) {
  const Provider* p = find(key);
  if (p == nullptr) co_return std::unexpected(unknown_agent(key));
  json answer = {{"auth_kind", as_str(p->auth_kind)}, {"key", key}, {"ok", true}};
  if (co_await exec_ok(machine, p->detect_cmd)) {
    // This calls oracle rather than the oracle_cached that the catalog uses. It is asked only once
    // the detect command has succeeded; otherwise the bar is told that the agent is signed out.
    const Verdict verdict = co_await oracle(memory, machine, *p);
    answer["installed"] = true;
    answer["authed"] = verdict.authed;
    answer["detail"] = verdict.detail;
  } else {
    bar_note(memory, machine, p->key, false);
    answer["installed"] = false;
    answer["authed"] = false;
    answer["detail"] = "not installed";
  }
  co_return answer;
}

boost::asio::awaitable<VerbAnswer> apikey_set(Memory& memory, std::string machine, std::string key, std::string value) {
  const Provider* p = find(key);
  if (p == nullptr) co_return std::unexpected(unknown_agent(key));
  // An empty apikey_cmd marks an agent that has no API key to set, so the refusal names the login
  // route to use instead.
  if (p->apikey_cmd.empty()) {
    co_return std::unexpected(Refused{RefusedCode::no_such_verb,
                                      fmt::format("{} takes no API key — POST /agents/login instead", p->display)});
  }
  // Trimming comes before the check because a trailing newline from a paste or a pipe is outside
  // the alphabet: "YWJj\n" is accepted as "YWJj".
  const std::string encoded(base::trim_white_space(value));
  if (encoded.empty() || !base64_alphabet(encoded)) {
    co_return std::unexpected(Refused{RefusedCode::bad_value, "value must be the base64 of the API key"});
  }
  // The key goes on the command's standard input: never into the command text, a log line or an
  // answer.
  const ExecOutcome done = co_await editor_exec_in_stdin(machine, p->apikey_cmd, encoded);
  if (!done) {
    tessaren_warn_agents(fmt::format("apikey {}: write failed: {}", key, done.error()));
    co_return std::unexpected(Refused{RefusedCode::exec_failed, fmt::format("could not write key: {}", done.error())});
  }
  const std::string output(base::trim(*done));
  // A command that ran is not enough: its output has to contain "written". Without that word the
  // output itself becomes the reason, under not_written, which keeps this case apart from
  // exec_failed above.
  if (output.find("written") == std::string::npos) {
    tessaren_warn_agents(fmt::format("apikey {}: not written: {}", key, output));
    co_return std::unexpected(Refused{RefusedCode::not_written, fmt::format("key not written: {}", output)});
  }
  base::log("[agents] apikey {}: written ({} b64 chars)", key, encoded.size());
  // Storing a key does not show that it works, so the oracle is asked afterwards. The answer can
  // therefore hold ok true together with authed false: the key was written, but the agent is not
  // signed in.
  const Verdict verdict = co_await oracle(memory, machine, *p);
  base::log("[agents] apikey {}: validated authed={} ({})", key, verdict.authed, verdict.detail);
  co_return json{{"authed", verdict.authed}, {"detail", verdict.detail}, {"key", key}, {"ok", true}};
}

boost::asio::awaitable<VerbAnswer> logout(Memory& memory, std::string machine, std::string key) {
  const Provider* p = find(key);
  if (p == nullptr) co_return std::unexpected(unknown_agent(key));
  if (!p->host_app.empty()) {
    const BridgeVerb send = bridge_verb();
    // The closure owns copies of the sender and the verb name, as it is run by post_blocking and
    // not here. The name is the host app's id plus a suffix, so an id of "x" sends "x_logout".
    auto ask = [send, verb = p->host_app + "_logout"] {
      return send(verb, json::object(), std::chrono::milliseconds(30000));
    };
    const auto reply = co_await base::post_blocking("agents host-app logout", std::move(ask));
    if (!reply) co_return std::unexpected(Refused{RefusedCode::host_app_failed, reply.error(), json{{"key", key}}});
    co_return json{{"key", key},
                   {"note", fmt::format("Sign out happens inside {}; check its window.", p->display)},
                   {"ok", true},
                   {"reply", *reply}};
  }
  // This test comes before the editor command below, so an agent without a logout_cmd is refused
  // with nothing changed, even if it has an editor command.
  if (p->logout_cmd.empty()) {
    co_return std::unexpected(Refused{RefusedCode::no_such_verb, fmt::format("{} has no sign-out command", p->display)});
  }
  if (!p->logout_editor_command.empty()) {
    auto run = [command = p->logout_editor_command] {
      return workspace::editor_http("/command", json{{"command", command}, {"nowait", true}}, std::chrono::seconds(8));
    };
    const auto answered = co_await base::post_blocking("agents logout command", std::move(run));
    // The editor command is a best effort: a failed call or an HTTP error status is just logged,
    // and the sign-out goes on with logout_cmd.
    if (answered) {
      base::log("[agents] logout {}: extension command {} -> HTTP {}", key, p->logout_editor_command, answered->status);
    } else {
      base::log("[agents] logout {}: extension command {} not run: {}", key, p->logout_editor_command,
                answered.error());
    }
  }
  const ExecOutcome done = co_await editor_exec_in(machine, p->logout_cmd);
  if (!done) base::log("[agents] logout {}: command failed: {}", key, last_line(done.error()));
  // The order matters: command, invalidation, then verdict, so that the answer reflects the state
  // after the attempt. A failed command does not end the verb; it shows as command_ok false beside
  // whatever the oracle finds.
  oracle_invalidate(memory, machine, key);
  const Verdict verdict = co_await oracle(memory, machine, *p);
  co_return json{{"authed", verdict.authed}, {"command_ok", done.has_value()}, {"detail", verdict.detail},
                 {"key", key}, {"ok", true}};
}

boost::asio::awaitable<VerbAnswer> open_panel(std::string, std::string key) {
  const Provider* p = find(key);
  if (p == nullptr) co_return std::unexpected(unknown_agent(key));
  if (!p->host_app.empty()) {
    const BridgeVerb send = bridge_verb();
    auto ask = [send, verb = p->host_app + "_open"] {
      return send(verb, json::object(), std::chrono::milliseconds(30000));
    };
    const auto reply = co_await base::post_blocking("agents host-app open", std::move(ask));
    if (!reply) co_return std::unexpected(Refused{RefusedCode::host_app_failed, reply.error(), json{{"key", key}}});
    co_return json{{"key", key}, {"ok", true}, {"opened", true}, {"reply", *reply}};
  }
  auto post = [key] {
    return workspace::editor_http("/ai/new", json{{"surface", "sidebar"}, {"type", key}}, std::chrono::seconds(20));
  };
  const auto answer = co_await base::post_blocking("agents open panel", std::move(post));
  if (!answer) co_return std::unexpected(Refused{RefusedCode::editor_failed, answer.error()});
  // A completed call can still carry an error status, so 300 and above is refused here; the body
  // is cut to 160 to keep the message short.
  if (answer->status >= 300) {
    co_return std::unexpected(Refused{RefusedCode::editor_failed, fmt::format("velk-vscode answered {}: {}", answer->status,
                                                                             base::utf8_prefix(answer->body, 160))});
  }
  // Parsing runs with exceptions off. A body that is not JSON, an empty one included, still counts
  // as success because the status was good, and gets a plain answer. A JSON body is passed on
  // unchanged, so its fields are the editor's own.
  json parsed = json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) co_return json{{"key", key}, {"ok", true}};
  co_return parsed;
}

}  // namespace td::agents::harness
